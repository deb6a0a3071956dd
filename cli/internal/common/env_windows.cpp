#include <windows.h>

#include <cstdlib>

#include "env.hpp"
#include "win32.hpp"

namespace gorva::common {

// The Win32 environment block, not the C runtime's copy: it holds UTF-16, and it is what
// CreateProcessW hands to children.
std::optional<std::string> Getenv(std::string_view name) {
  std::wstring wname = Widen(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

std::string GetenvOr(std::string_view name) { return Getenv(name).value_or(""); }

// The C runtime keeps a copy of its own, which its time zone rules read TZ from: both change.
// Its copy cannot hold an empty value, so an empty one is removed there.
void Setenv(std::string_view name, std::string_view value) {
  std::wstring n = Widen(name);
  std::wstring v = Widen(value);
  _wputenv((n + L"=" + v).c_str());
  SetEnvironmentVariableW(n.c_str(), v.c_str());
}

void Unsetenv(std::string_view name) {
  std::wstring n = Widen(name);
  _wputenv((n + L"=").c_str());
  SetEnvironmentVariableW(n.c_str(), nullptr);
}

// What Windows itself gives as the user's profile folder; HOMEDRIVE and HOMEPATH where a profile
// variable is missing, as on some service accounts.
std::string HomeDir() {
  if (std::string profile = GetenvOr("USERPROFILE"); !profile.empty()) return profile;
  std::string drive = GetenvOr("HOMEDRIVE");
  std::string path = GetenvOr("HOMEPATH");
  if (!drive.empty() && !path.empty()) return drive + path;
  return "";
}

}  // namespace gorva::common
