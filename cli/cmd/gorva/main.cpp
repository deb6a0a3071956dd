#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/main.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  int code = gorva::app::Main(words, {});
  if (code == 130) {
    // The command's thread was abandoned mid-run; static destructors must not run under it.
    std::fflush(stdout);
    std::_Exit(code);
  }
  return code;
}
