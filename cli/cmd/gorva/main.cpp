#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/main.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  int code = gorva::app::Main(words, {});
  std::fflush(stdout);
#if !defined(__SANITIZE_ADDRESS__)
  // The process ends here, without the exit-time clean-up of static objects: after a Ctrl-C the
  // command's thread is abandoned mid-run and must not see them destroyed, and otherwise the
  // libraries' own clean-up (libcurl's TLS library frees all its tables) only costs time.
  // The sanitizer build exits normally so that its leak check runs.
  std::_Exit(code);
#else
  if (code == 130) std::_Exit(code);
  return code;
#endif
}
