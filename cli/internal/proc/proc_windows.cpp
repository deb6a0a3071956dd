#include "proc/proc.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cwctype>
#include <random>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/win32.hpp"

namespace gorva::proc {
namespace {

using Clock = std::chrono::steady_clock;
using common::Widen;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

bool isAbsolute(std::string_view dir) {
  bool drive = dir.size() >= 3 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':' &&
               common::IsPathSeparator(dir[2]);
  bool unc = dir.size() >= 2 && common::IsPathSeparator(dir[0]) && common::IsPathSeparator(dir[1]);
  return drive || unc;
}

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The extensions that PATHEXT names, in its order, of those that CreateProcessW starts itself.
// A batch file runs through cmd.exe, whose parsing of the command line differs from the one that
// programs use, so an argument could become a command there: such files are not run at all.
std::vector<std::wstring> runnableExtensions() {
  std::string pathext = common::GetenvOr("PATHEXT");
  if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::wstring> out;
  std::wstring_view rest;
  std::wstring all = lower(Widen(pathext));
  rest = all;
  while (!rest.empty()) {
    std::size_t semi = rest.find(L';');
    std::wstring ext(rest.substr(0, semi));
    if ((ext == L".exe" || ext == L".com") && std::find(out.begin(), out.end(), ext) == out.end()) out.push_back(ext);
    if (semi == std::wstring_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

// The runnable file that a path names: itself when its extension is a runnable one, else the
// path with each runnable extension appended, in PATHEXT's order.
std::optional<std::wstring> findExecutable(const std::wstring& path, const std::vector<std::wstring>& exts) {
  std::size_t dot = path.find_last_of(L'.');
  std::size_t sep = path.find_last_of(L"/\\");
  if (dot != std::wstring::npos && (sep == std::wstring::npos || dot > sep)) {
    std::wstring ext = lower(path.substr(dot));
    if (std::find(exts.begin(), exts.end(), ext) != exts.end() && isFile(path)) return path;
  }
  for (const std::wstring& ext : exts)
    if (isFile(path + ext)) return path + ext;
  return std::nullopt;
}

std::wstring systemFolder() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"";
  return std::wstring(buf, n);
}

// A pipe whose end of ours is overlapped, so that one loop can wait on all streams and the time
// limit together (anonymous pipes cannot be waited on). The child's end is inheritable.
struct Pipe {
  Handle ours, child;
};

std::optional<Pipe> makePipe(bool childReads, DWORD& err) {
  static std::atomic<unsigned> serial{0};
  std::random_device rd;
  std::wstring name = Widen(fmt::format("\\\\.\\pipe\\gorva-{}-{}-{:08x}", GetCurrentProcessId(), serial++, rd()));
  DWORD access = (childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
                 FILE_FLAG_FIRST_PIPE_INSTANCE;
  Pipe p;
  p.ours = Handle(CreateNamedPipeW(name.c_str(), access, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   65536, 65536, 0, nullptr));
  if (!p.ours) {
    err = GetLastError();
    return std::nullopt;
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // The only instance is taken here: anyone else who got in first makes this fail, not listen.
  p.child = Handle(CreateFileW(name.c_str(), childReads ? GENERIC_READ : GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.child) {
    err = GetLastError();
    return std::nullopt;
  }
  return p;
}

// One of our ends with its pending overlapped operation.
struct Stream {
  Handle pipe;
  Handle event;
  OVERLAPPED ov{};
  bool pending = false;
  std::string* into = nullptr;  // for reads
  char buf[65536];
};

// Starts the next read or write; false when the stream is done (closed, broken, or all written).
bool start(Stream& s, std::string_view input, std::size_t& written) {
  for (;;) {
    ZeroMemory(&s.ov, sizeof s.ov);
    s.ov.hEvent = s.event.get();
    DWORD n = 0;
    BOOL ok;
    if (s.into) {
      ok = ReadFile(s.pipe.get(), s.buf, sizeof s.buf, &n, &s.ov);
    } else {
      if (written == input.size()) return false;
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - written, sizeof s.buf));
      ok = WriteFile(s.pipe.get(), input.data() + written, chunk, &n, &s.ov);
    }
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      s.pending = true;
      return true;
    }
    if (!ok) return false;  // the other side went away: a child that closed its input wants no more
    // Done at once; the event is signalled too, so take the result here and go on.
    if (!GetOverlappedResult(s.pipe.get(), &s.ov, &n, FALSE)) return false;
    if (s.into) {
      if (n == 0) continue;
      s.into->append(s.buf, n);
    } else {
      written += n;
    }
  }
}

// Feeds the input and drains the outputs together, so that a child blocked writing a full pipe
// never waits on us while we wait on it. Returns false when the deadline passed first.
bool pump(std::vector<Stream*> streams, std::string_view input, std::optional<Clock::time_point> deadline) {
  std::size_t written = 0;
  auto close = [](Stream& s) {
    if (s.pending) {
      CancelIo(s.pipe.get());
      DWORD n;
      GetOverlappedResult(s.pipe.get(), &s.ov, &n, TRUE);
      s.pending = false;
    }
    s.pipe.reset();
  };
  for (Stream* s : streams)
    if (!start(*s, input, written)) close(*s);
  for (;;) {
    std::vector<HANDLE> events;
    std::vector<Stream*> live;
    for (Stream* s : streams)
      if (s->pipe) {
        events.push_back(s->event.get());
        live.push_back(s);
      }
    if (live.empty()) return true;
    DWORD waitMs = INFINITE;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        for (Stream* s : live) close(*s);
        return false;
      }
      waitMs = static_cast<DWORD>(std::min<long long>(left, 1 << 30));
    }
    DWORD rc = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, waitMs);
    if (rc == WAIT_TIMEOUT) continue;
    if (rc >= WAIT_OBJECT_0 + events.size()) {
      for (Stream* s : live) close(*s);
      return true;
    }
    Stream& s = *live[rc - WAIT_OBJECT_0];
    DWORD n = 0;
    s.pending = false;
    if (!GetOverlappedResult(s.pipe.get(), &s.ov, &n, FALSE)) {
      s.pipe.reset();
      continue;
    }
    if (s.into)
      s.into->append(s.buf, n);
    else
      written += n;
    if (!start(s, input, written)) close(s);
  }
}

// Our own standard stream as an inheritable handle for the child; the null device when we have
// none (a GUI parent, a closed stream).
Handle inheritableStd(DWORD which, bool forWriting) {
  HANDLE h = GetStdHandle(which);
  HANDLE dup = nullptr;
  if (h && h != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return Handle(dup);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", forWriting ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inherit, OPEN_EXISTING, 0, nullptr));
}

struct AttributeList {
  std::vector<unsigned char> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~AttributeList() {
    if (list) DeleteProcThreadAttributeList(list);
  }
};

}  // namespace

std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::vector<std::wstring> exts = runnableExtensions();
  bool hasSeparator = name.find_first_of("/\\") != std::string_view::npos || name.find(':') != std::string_view::npos;
  if (hasSeparator) {
    if (auto found = findExecutable(Widen(name), exts)) return common::Narrow(*found);
    return std::nullopt;
  }
  std::vector<std::wstring> dirs;
  if (std::optional<std::string> path = common::Getenv("PATH")) {
    std::string_view rest = *path;
    for (;;) {
      std::size_t semi = rest.find(';');
      std::string dir(rest.substr(0, semi));
      // Entries may be quoted to hold a ";".
      if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
      // Only absolute entries: "", "." and other relative ones would name the current folder.
      if (isAbsolute(dir)) dirs.push_back(Widen(dir));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  // The system folder also when PATH lacks it: rundll32 lives there.
  if (std::wstring sys = systemFolder(); !sys.empty()) dirs.push_back(sys);
  std::wstring wname = Widen(name);
  for (std::wstring& dir : dirs) {
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    if (auto found = findExecutable(dir + wname, exts)) return common::Narrow(*found);
  }
  return std::nullopt;
}

Outcome Run(const Command& cmd) {
  Outcome o;
  std::optional<std::string> found = LookPath(cmd.program);
  if (!found) {
    bool hasSeparator = cmd.program.find_first_of("/\\:") != std::string::npos;
    // A path is tried as given, so that the message is the system's own.
    if (!hasSeparator) {
      o.startError = "executable file not found in PATH";
      return o;
    }
    found = cmd.program;
  }

  std::optional<Clock::time_point> deadline;
  if (cmd.timeout.count() > 0) deadline = Clock::now() + cmd.timeout;

  DWORD perr = 0;
  std::optional<Pipe> in, out, err;
  if (cmd.input && !(in = makePipe(true, perr))) {
    o.startError = common::SystemMessage(perr);
    return o;
  }
  if (cmd.collect && (!(out = makePipe(false, perr)) || !(err = makePipe(false, perr)))) {
    o.startError = common::SystemMessage(perr);
    return o;
  }
  Handle stdIn = in ? std::move(in->child) : inheritableStd(STD_INPUT_HANDLE, false);
  Handle stdOut = out ? std::move(out->child) : inheritableStd(STD_OUTPUT_HANDLE, true);
  Handle stdErr = err ? std::move(err->child) : inheritableStd(STD_ERROR_HANDLE, true);

  std::vector<std::string> words{cmd.program};
  words.insert(words.end(), cmd.args.begin(), cmd.args.end());
  std::wstring line = Widen(WindowsCommandLine(words));

  // Only the three streams reach the child, not whatever other thread made inheritable meanwhile.
  std::vector<HANDLE> inherited;
  for (const Handle* h : {&stdIn, &stdOut, &stdErr})
    if (*h && std::find(inherited.begin(), inherited.end(), h->get()) == inherited.end()) inherited.push_back(h->get());
  AttributeList attrs;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attrs.storage.resize(size);
  attrs.list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.storage.data());
  if (!InitializeProcThreadAttributeList(attrs.list, 1, 0, &size)) {
    attrs.list = nullptr;
    o.startError = common::LastError();
    return o;
  }
  if (!UpdateProcThreadAttribute(attrs.list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    o.startError = common::LastError();
    return o;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdIn.get();
  si.StartupInfo.hStdOutput = stdOut.get();
  si.StartupInfo.hStdError = stdErr.get();
  si.lpAttributeList = attrs.list;

  // A time limit ends the child's whole tree, which a job holds; the child starts suspended so
  // that nothing it starts escapes the job.
  Handle job;
  if (deadline) job = Handle(CreateJobObjectW(nullptr, nullptr));
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | (job ? CREATE_SUSPENDED : 0);
  PROCESS_INFORMATION pi{};
  std::wstring app = Widen(*found);
  BOOL started = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                &si.StartupInfo, &pi);
  DWORD startErr = GetLastError();
  // The child's ends are its own now; holding them would keep our reads from ever ending.
  stdIn.reset();
  stdOut.reset();
  stdErr.reset();
  if (!started) {
    o.startError = common::SystemMessage(startErr);
    return o;
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (job && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
  if (flags & CREATE_SUSPENDED) ResumeThread(thread.get());
  thread.reset();

  std::vector<Stream> streams(3);
  std::vector<Stream*> live;
  auto watch = [&](std::optional<Pipe>& p, Stream& s, std::string* into) {
    if (!p) return;
    s.pipe = std::move(p->ours);
    s.event = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    s.into = into;
    live.push_back(&s);
  };
  watch(in, streams[0], nullptr);
  watch(out, streams[1], &o.out);
  watch(err, streams[2], &o.err);
  bool finished = pump(live, cmd.input ? std::string_view(*cmd.input) : "", deadline);
  // Stop reading: a grandchild may still hold the pipes after the child is gone.
  streams.clear();

  // Only a child still running at the deadline counts as ended by it; one that finished while a
  // grandchild held the pipes keeps its own outcome.
  bool killed = false;
  if (deadline) {
    long long left = 0;
    if (finished) left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    killed = WaitForSingleObject(process.get(), static_cast<DWORD>(std::max<long long>(left, 0))) == WAIT_TIMEOUT;
    if (killed || !finished) {
      if (!job || !TerminateJobObject(job.get(), 1)) TerminateProcess(process.get(), 1);
    }
  }
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  if (killed) {
    o.status = -1;
    o.timedOut = true;
  } else {
    o.status = static_cast<int>(code);
  }
  return o;
}

}  // namespace gorva::proc
