/*
 * Reads and changes the environment through the C library, copying names and values into strings
 * because a string_view need not end in a null byte.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "env.hpp"

namespace gorva::common {

std::optional<std::string> Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string GetenvOr(std::string_view name) { return Getenv(name).value_or(""); }

void Setenv(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void Unsetenv(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

std::string HomeDir() {
  // An empty HOME counts as missing, so the user database is asked instead.
  if (auto home = Getenv("HOME"); home && !home->empty()) return *home;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || found->pw_dir == nullptr)
    return "";
  // pw_dir points into buf, so the text is copied out before buf goes.
  return found->pw_dir;
}

}  // namespace gorva::common
