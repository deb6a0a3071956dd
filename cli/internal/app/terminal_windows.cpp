#include "terminal.hpp"

#include <windows.h>
#include <winternl.h>

#include <io.h>

#include "common/win32.hpp"

namespace gorva::app {

namespace {

// The kernel's name of what the handle is open on ("\Device\Null"); empty when it has none.
std::wstring objectName(HANDLE h) {
  alignas(OBJECT_NAME_INFORMATION) unsigned char buf[2048];
  ULONG n = 0;
  if (NtQueryObject(h, ObjectNameInformation, buf, sizeof buf, &n) < 0) return L"";
  const UNICODE_STRING& name = reinterpret_cast<OBJECT_NAME_INFORMATION*>(buf)->Name;
  if (name.Buffer == nullptr) return L"";
  return std::wstring(name.Buffer, name.Length / sizeof(wchar_t));
}

}  // namespace

bool isTerminalFile(int fd) {
  auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || h == nullptr || GetFileType(h) != FILE_TYPE_CHAR) return false;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) return true;
  // Another character device: a terminal unless it is the null device.
  HANDLE null = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (null == INVALID_HANDLE_VALUE) return true;
  std::wstring nullName = objectName(null);
  CloseHandle(null);
  std::wstring name = objectName(h);
  if (name.empty()) return false;
  return nullName.empty() || name != nullName;
}

bool stdinIsTerminal() { return isTerminalFile(_fileno(stdin)); }

// The console's own echo switch: there is no stty here.
std::optional<std::string> noEcho(const proc::Runner&, bool off) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) return common::LastError();
  mode = off ? (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) : (mode | ENABLE_ECHO_INPUT);
  if (!SetConsoleMode(in, mode)) return common::LastError();
  return std::nullopt;
}

}  // namespace gorva::app
