/*
 * Checks and normalises typed text one string at a time, holding no state. The validators do not
 * normalise for the caller: ValidEmail refuses a surrounding blank that NormalEmail would have
 * trimmed, so NormalEmail has to run first.
 */
#include "names.hpp"

#include <algorithm>
#include <cctype>

#include "common/text.hpp"

namespace gorva::sim {

namespace {

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool alnum(char c) { return lowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool ValidTenantName(std::string_view name) {
  if (name.empty() || name.size() > 20 || name.front() == '-' || name.back() == '-') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Reading name[i + 1] stays in range because a trailing hyphen was refused above. "a-b"
    // passes, "a--b" stops at its first hyphen.
    if (name[i] == '-' ? name[i + 1] == '-' : !lowerAlnum(name[i])) return false;
  }
  return true;
}

std::string NormalEmail(std::string_view email) {
  std::string e(common::TrimSpace(email));
  // The unsigned char parameter matters, since tolower on a negative char is undefined.
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  return e;
}

bool ValidEmail(std::string_view email) {
  auto at = email.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == email.size() || email.find('@', at + 1) != email.npos)
    return false;
  return std::none_of(email.begin(), email.end(), [](unsigned char c) { return c <= ' ' || c == 127; });
}

std::expected<std::string, std::string> PublicKeyText(std::string_view line) {
  if (line.find_first_of("\r\n") != line.npos) return std::unexpected("a public key is one line");
  // Fields past the second are dropped, so "ssh-ed25519 AAAA laptop" gives "ssh-ed25519 AAAA".
  auto f = common::Fields(line);
  if (f.size() < 2) return std::unexpected("not a public key line: expected 'type base64 [comment]'");
  if (!std::all_of(f[0].begin(), f[0].end(), [](char c) { return alnum(c) || c == '-' || c == '@' || c == '.'; }))
    return std::unexpected("not a key type: " + f[0]);
  if (!std::all_of(f[1].begin(), f[1].end(), [](char c) { return alnum(c) || c == '+' || c == '/' || c == '='; }))
    return std::unexpected("the key data is not base64");
  return f[0] + " " + f[1];
}

}  // namespace gorva::sim
