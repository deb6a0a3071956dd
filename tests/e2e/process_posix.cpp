#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

[[noreturn]] void sysFail(std::string_view what) {
  throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

struct Pipe {
  int r = -1, w = -1;
};

Pipe makePipe() {
  int fds[2];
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

std::vector<char*> cArgs(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// Spawns in a process group of its own, with signals at their defaults, so a kill on time-out
// reaches the grandchildren too.
int spawn(const std::string& program, const std::vector<std::string>& args, const Env& env, int in, int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argWords{program};
  argWords.insert(argWords.end(), args.begin(), args.end());
  std::vector<std::string> envWords = envLines(env);
  auto argv = cArgs(argWords);
  auto envp = cArgs(envWords);
  pid_t pid = -1;
  // posix_spawnp looks the program up on this process's PATH, which is also the child's.
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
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
  for (int fd : {in.r, out.w, err.w}) ::close(fd);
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
  if (res.timedOut) ::kill(-pid, SIGKILL);
  // The streams are closed, so a child that lingers would only be one that kept running
  // after closing them: bounded too.
  res.code = detail::stopChild(pid, 0, std::chrono::milliseconds(msLeft(deadline) + 1000));
  return res;
}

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
  if (!::mkdtemp(tmpl.data())) sysFail("mkdtemp");
  return tmpl;
}

}  // namespace detail

}  // namespace gorva::e2e
