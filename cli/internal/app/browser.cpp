/*
 * Checks a link before anything is started: a URL that passes Openable becomes the system's opener
 * command, whose first word is the program and whose other words are its arguments for the
 * launcher.
 */
#include "browser.hpp"

#include "common/text.hpp"

namespace gorva::app {

namespace {

// Only s is folded to lower case, so prefix must already be lower case.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool Openable(std::string_view url) {
  std::size_t scheme = hasPrefixFold(url, "https://") ? 8 : hasPrefixFold(url, "http://") ? 7 : 0;
  if (scheme == 0 || url.size() == scheme) return false;
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

void openWith(const std::string& url, const Launcher& launch) {
  if (!Openable(url)) return;
  std::vector<std::string> cmd = openerCommand(url);
  launch(cmd.front(), std::vector<std::string>(cmd.begin() + 1, cmd.end()));
}

void OpenBrowser(const std::string& url) { openWith(url, launchDetached); }

}  // namespace gorva::app
