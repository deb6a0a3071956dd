/*
 * Runs child processes and exchanges bytes over Unix sockets with plain POSIX calls, each wait
 * bounded by a steady-clock deadline. Both run and startChild go through spawn, which forks, execs
 * and turns a failed exec into an exception in the parent. After that, run pumps the three streams
 * with poll until both outputs close or time is up, and stopChild reaps the child. Pids and
 * descriptors are plain ints with no owner object, so whoever calls startChild must later pass the
 * pid to stopChild and the descriptor to closeFd.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace gorva::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Takes the reason from errno, so code that learned of the error another way sets errno first, as
// lookPath and spawn do.
[[noreturn]] void sysFail(std::string_view what) {
  throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Clamped at 0 because poll takes a negative timeout as "wait forever". The count is cut to whole
// milliseconds, so 0.7 ms left already gives 0, which the loops here treat as time up.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

struct Pipe {
  int r = -1, w = -1;
};

Pipe makePipe() {
  int fds[2];
  // Close-on-exec keeps these descriptors out of exec'd programs. The dup2 copies made in spawn
  // don't carry the flag, so the child keeps just its standard streams.
  if (::pipe2(fds, O_CLOEXEC) != 0) sysFail("pipe");
  return {fds[0], fds[1]};
}

// The child's environment: exactly env, plus this process's PATH unless env sets one.
std::vector<std::string> envLines(const Env& env) {
  std::vector<std::string> lines;
  for (const auto& [k, v] : env) lines.push_back(k + "=" + v);
  if (!env.contains("PATH")) {
    const char* path = std::getenv("PATH");
    lines.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  }
  return lines;
}

// The pointers lead into the strings of words, so words must outlive the result and stay
// unchanged. The closing null is what execve needs to find the end.
std::vector<char*> cArgs(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// The program's path: as given when it holds a "/", else the first match on this process's PATH
// (which is also the child's).
std::string lookPath(const std::string& program) {
  if (program.find('/') != program.npos) return program;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/bin:/bin";
  while (!path.empty()) {
    // For "/a::/b" the rounds give "/a", an empty entry and "/b"; without a further colon, substr
    // takes the whole rest.
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == path.npos ? std::string_view() : path.substr(colon + 1);
    // An empty entry would mean the current folder: never used.
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // Set by hand: access may have left another error from the last folder tried, or was not called
  // at all.
  errno = ENOENT;
  sysFail("cannot start " + program);
}

// Starts the child in a process group of its own (a kill on time-out reaches its children
// too), with signals at their defaults, and bound to die with this process: a test that
// crashes leaves no sim running that would hold its output pipe open.
int spawn(const std::string& program, const std::vector<std::string>& args, const Env& env, int in, int out, int err) {
  // All strings and pointer arrays are built before the fork, since allocating in the child is not
  // async-signal-safe.
  std::string path = lookPath(program);
  std::vector<std::string> argWords{program};
  argWords.insert(argWords.end(), args.begin(), args.end());
  std::vector<std::string> envWords = envLines(env);
  auto argv = cArgs(argWords);
  auto envp = cArgs(envWords);
  // Tells the parent how the exec went. A successful exec closes the write end, so the parent
  // reads 0 bytes; a failed one sends errno through it.
  Pipe report = makePipe();
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) sysFail("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would not come; a changed
    // parent pid shows that case.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // An ignored signal stays ignored across exec, so each is reset. The calls for SIGKILL and
    // SIGSTOP fail, which does no harm.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in, 0);
    ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    ::execve(path.c_str(), argv.data(), envp.data());
    int e = errno;
    [[maybe_unused]] auto n = ::write(report.w, &e, sizeof e);
    ::_exit(127);
  }
  ::close(report.w);
  // The parent's own copy of the write end had to be closed before this read, or end of file would
  // not arrive after a good exec.
  int e = 0;
  ssize_t n;
  while ((n = ::read(report.r, &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report.r);
  // The failed child is reaped here because the caller gets no pid for it, and errno is restored
  // after waitpid, which may have changed it.
  if (n == sizeof e) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = e;
    sysFail("cannot start " + program);
  }
  return pid;
}

int statusOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

int devNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) sysFail("/dev/null");
  return fd;
}

}  // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args, const Env& env,
              const std::string& input, std::chrono::milliseconds timeout) {
  Pipe in = makePipe(), out = makePipe(), err = makePipe();
  int pid = -1;
  try {
    pid = spawn(program, args, env, in.r, out.w, err.w);
  } catch (...) {
    for (int fd : {in.r, in.w, out.r, out.w, err.r, err.w}) ::close(fd);
    throw;
  }
  // While this process held the child's write ends, out.r and err.r could not reach end of file
  // and the loop would run to the deadline.
  for (int fd : {in.r, out.w, err.w}) ::close(fd);
  // Non-blocking, so a write of a large input takes what fits in the pipe instead of blocking
  // while the child waits for its output to be read.
  for (int fd : {in.w, out.r, err.r}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  RunResult res;
  auto deadline = Clock::now() + timeout;
  std::size_t written = 0;
  int inFd = in.w;
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  int outFd = out.r, errFd = err.r;
  while (outFd >= 0 || errFd >= 0) {
    // poll skips negative descriptors and reports no events for them, so closed streams can keep
    // their slots.
    pollfd p[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    int left = msLeft(deadline);
    if (left == 0) {
      res.timedOut = true;
      break;
    }
    int r = ::poll(p, 3, left);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) sysFail("poll");
    if (inFd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();  // the child stopped reading
      // Closing the pipe gives the child its end of input; a failed write takes the same way out.
      if (written == input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
    for (auto [fd, buf, idx] : {std::tuple{&outFd, &res.out, 0}, std::tuple{&errFd, &res.err, 1}}) {
      if (*fd < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[4096];
      ssize_t n = ::read(*fd, chunk, sizeof chunk);
      if (n > 0) buf->append(chunk, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(*fd);
        *fd = -1;
      }
    }
  }
  for (int fd : {inFd, outFd, errFd}) {
    if (fd >= 0) ::close(fd);
  }
  // A negative pid means the whole process group, which spawn made the child lead. The signal 0
  // passed to stopChild below sends nothing, so it just waits: after a time-out, for up to 0 +
  // 1000 ms.
  if (res.timedOut) ::kill(-pid, SIGKILL);
  // The streams are closed, so a child that lingers would only be one that kept running
  // after closing them: bounded too.
  res.code = detail::stopChild(pid, 0, std::chrono::milliseconds(msLeft(deadline) + 1000));
  return res;
}

// Returns what arrived until the peer closed, an error came or time ran out, without telling these
// apart; a connection cut at once gives an empty string.
std::string SocketExchange(const std::string& path, std::string_view bytes, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) sysFail("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    sysFail("connect " + path);
  }
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE. The code then still
    // reads, as an answer may already be waiting.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string got;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int left = msLeft(deadline);
    if (left == 0) break;
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

namespace detail {

Started startChild(const std::string& program, const std::vector<std::string>& args, const Env& env) {
  Pipe out = makePipe();
  int in = devNull(O_RDONLY);
  int pid = -1;
  try {
    pid = spawn(program, args, env, in, out.w, -1);
  } catch (...) {
    for (int fd : {in, out.r, out.w}) ::close(fd);
    throw;
  }
  ::close(in);
  ::close(out.w);
  return {pid, out.r};
}

// A last line without its newline is dropped, even when the child has ended.
std::vector<std::string> readLines(int fd, std::size_t n, std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  std::string buf;
  auto deadline = Clock::now() + timeout;
  while (lines.size() < n) {
    pollfd p{fd, POLLIN, 0};
    int left = msLeft(deadline);
    if (left == 0) break;
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // One byte at a time: nothing past the last wanted line is taken from the pipe.
    char c;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (c == '\n') {
      lines.push_back(std::move(buf));
      buf.clear();
    } else {
      buf += c;
    }
  }
  return lines;
}

// Polls every 5 ms, as waitpid has no timeout of its own. A signal of 0 sends nothing, and a pid
// that cannot be waited for gives -1 at once.
int stopChild(int pid, int signal, std::chrono::milliseconds grace) {
  if (signal != 0) ::kill(pid, signal);
  auto deadline = Clock::now() + grace;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return statusOf(st);
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "gorva-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl then holds the real name. Removing the folder is up
  // to the caller.
  if (!::mkdtemp(tmpl.data())) sysFail("mkdtemp");
  return tmpl;
}

}  // namespace detail

}  // namespace gorva::e2e
