// Random words against the full command tree: the parse must end in a result or an Exit, never a
// crash, and the texts it gives must be well-formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/tree.hpp"
#include "argv/argv.hpp"
#include "argv/help.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Words are separated by NUL bytes so that any byte can be inside a word.
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      words.emplace_back();
    else
      words.back() += static_cast<char>(data[i]);
  }
  if (size == 0) words.clear();
  static const auto root = gorva::app::Tree();
  auto r = gorva::argv::Parse(*root, words);
  if (!r) {
    const auto& exit = r.error();
    if ((exit.Code != 0 && exit.Code != 2) || exit.Text.empty() || exit.Text.back() != '\n') std::abort();
  } else if (r->Path.empty()) {
    std::abort();
  }
  return 0;
}
