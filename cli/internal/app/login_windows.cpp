#include <windows.h>

#include "common/win32.hpp"
#include "login.hpp"

namespace gorva::app {

// The computer's own name as Windows shows it (not the upper-case NetBIOS form).
std::expected<std::string, std::string> systemHostname() {
  wchar_t buf[256];
  DWORD n = sizeof buf / sizeof buf[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return std::unexpected(common::LastError());
  return common::Narrow(std::wstring_view(buf, n));
}

}  // namespace gorva::app
