/*
 * Starts the opener with CreateProcessW so that the null device is the one handle it inherits,
 * then leaves the process handle to a detached thread that waits and closes it. Any failure just
 * returns, since the launcher reports nothing.
 */
#include <windows.h>

#include <system_error>
#include <thread>

#include "browser.hpp"
#include "common/win32.hpp"
#include "proc/proc.hpp"

namespace gorva::app {

std::vector<std::string> openerCommand(const std::string& url) {
  return {"rundll32", "url.dll,FileProtocolHandler", url};
}

void launchDetached(const std::string& program, const std::vector<std::string>& args) {
  auto path = proc::LookPath(program);
  if (!path) return;
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::wstring line = common::Widen(proc::WindowsCommandLine(words));
  std::wstring app = common::Widen(*path);

  // TRUE makes the handle inheritable, which the handle list below requires.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
  if (null == INVALID_HANDLE_VALUE) return;
  // Only the null device is inherited, as all three of its streams.
  SIZE_T size = 0;
  // This first call is expected to fail: it only reports the size that the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  // The list lives in this buffer, which must therefore outlast CreateProcessW and the list's
  // deletion.
  std::vector<unsigned char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  bool listed = InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &null, sizeof null, nullptr,
                                          nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = null;
  si.lpAttributeList = listed ? attrs : nullptr;
  // A process group of its own: a Ctrl-C that ends the login must not close the browser it started.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  PROCESS_INFORMATION pi{};
  // Without the list nothing is started, because TRUE would then pass on every inheritable handle
  // of this process. CreateProcessW may write into the command line, hence the writable buffer.
  BOOL started = listed && CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                          &si.StartupInfo, &pi);
  if (listed) DeleteProcThreadAttributeList(attrs);
  CloseHandle(null);
  if (!started) return;
  CloseHandle(pi.hThread);
  try {
    // The thread now owns the process handle; if it cannot be started, the handler below closes
    // the handle instead.
    std::thread([process = pi.hProcess] {
      WaitForSingleObject(process, INFINITE);
      CloseHandle(process);
    }).detach();
  } catch (const std::system_error&) {
    CloseHandle(pi.hProcess);
  }
}

}  // namespace gorva::app
