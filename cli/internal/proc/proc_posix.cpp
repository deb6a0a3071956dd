#include "proc/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "common/env.hpp"

extern char** environ;

namespace gorva::proc {
namespace {

using Clock = std::chrono::steady_clock;

std::string errText(int err) { return std::generic_category().message(err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

// Keeps a descriptor clear of 0-2: the child's dup2 onto its standard streams must make a new,
// inheritable descriptor, which it does not when source and target are the same number.
int aboveStdio(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// A close-on-exec pipe, so that no other child started meanwhile inherits it; ours is the end
// given by parentEnd (0 read, 1 write), made non-blocking for the poll loop.
std::optional<Pipe> makePipe(int parentEnd, int& err) {
  int fds[2];
#if defined(__APPLE__)
  // No pipe2 there: the flag follows at once, a small window that only other threads' spawns see.
  if (pipe(fds) != 0) {
    err = errno;
    return std::nullopt;
  }
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (pipe2(fds, O_CLOEXEC) != 0) {
    err = errno;
    return std::nullopt;
  }
#endif
  Pipe p{Fd(aboveStdio(fds[0])), Fd(aboveStdio(fds[1]))};
  if (!p.read || !p.write) {
    err = errno;
    return std::nullopt;
  }
  int ours = parentEnd == 0 ? p.read.get() : p.write.get();
  fcntl(ours, F_SETFL, fcntl(ours, F_GETFL) | O_NONBLOCK);
  return p;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Caught signals go back to their defaults at exec anyway; these may be ignored here, and
    // the child must still stop on Ctrl-C and on a closed pipe like any other.
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGINT);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// SIGPIPE blocked on this thread while the input is written: a child that stops reading gives
// EPIPE instead of ending us. A SIGPIPE raised by our own write is taken off again afterwards.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~PipeSignalGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      int sig = 0;
      sigwait(&set_, &sig);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool wasPending_ = false;
};

// Our ends of the child's standard streams; an empty one is not piped.
struct Streams {
  Fd in, out, err;
};

// Feeds the input and drains the outputs together, so that a child blocked writing a full pipe
// never waits on us while we wait on it. Returns false when the deadline passed first.
bool pump(Streams& s, std::string_view input, Outcome& o,
          std::optional<Clock::time_point> deadline) {
  std::size_t written = 0;
  if (s.in && input.empty()) s.in.reset();
  char buf[65536];
  while (s.in || s.out || s.err) {
    int waitMs = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      waitMs = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd fds[3];
    Fd* owners[3];
    nfds_t n = 0;
    auto watch = [&](Fd& fd, short events) {
      if (!fd) return;
      owners[n] = &fd;
      fds[n++] = {fd.get(), events, 0};
    };
    watch(s.in, POLLOUT);
    watch(s.out, POLLIN);
    watch(s.err, POLLIN);
    int rc = poll(fds, n, waitMs);
    if (rc < 0 && errno != EINTR) {
      // Only a lack of memory gets here: give up the streams and just wait for the child.
      s = Streams{};
      return true;
    }
    if (rc <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Fd& fd = *owners[i];
      if (&fd == &s.in) {
        std::size_t chunk = std::min<std::size_t>(input.size() - written, sizeof buf);
        ssize_t w = ::write(fd.get(), input.data() + written, chunk);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A child that closed its input (EPIPE) simply does not want the rest.
        if (written == input.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) fd.reset();
        continue;
      }
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        (&fd == &s.out ? o.out : o.err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    }
  }
  return true;
}

int waitBlocking(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

// Waits for the child, killing it at once when killed is set, or once the deadline passes; killed
// then tells whether it came to that.
int waitChild(pid_t pid, std::optional<Clock::time_point> deadline, bool& killed) {
  if (!deadline || killed) {
    if (killed) kill(pid, SIGKILL);
    return waitBlocking(pid);
  }
  // No portable way to poll a pid with a time limit: check with a short, growing pause.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    if (r < 0 && errno != EINTR) return st;
    auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      killed = true;
      kill(pid, SIGKILL);
      return waitBlocking(pid);
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace

std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string given(name);
    if (isExecutableFile(given)) return given;
    return std::nullopt;
  }
  std::optional<std::string> path = common::Getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Only absolute entries: "", "." and other relative ones would name the current folder.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Outcome Run(const Command& cmd) {
  Outcome o;
  std::string path = cmd.program;
  if (path.find('/') == std::string::npos) {
    std::optional<std::string> found = LookPath(cmd.program);
    if (!found) {
      o.startError = "executable file not found in PATH";
      return o;
    }
    path = std::move(*found);
  }

  std::optional<Clock::time_point> deadline;
  if (cmd.timeout.count() > 0) deadline = Clock::now() + cmd.timeout;

  int perr = 0;
  std::optional<Pipe> in, out, err;
  if (cmd.input && !(in = makePipe(1, perr))) {
    o.startError = errText(perr);
    return o;
  }
  if (cmd.collect && (!(out = makePipe(0, perr)) || !(err = makePipe(0, perr)))) {
    o.startError = errText(perr);
    return o;
  }

  std::vector<std::string> words;
  words.reserve(cmd.args.size() + 1);
  words.push_back(cmd.program);
  words.insert(words.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = 0;
  {
    SpawnSetup setup;
    if (in) posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), 0);
    if (out) posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
    if (err) posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2);
    rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  }
  // The child's ends are its own now; holding them would keep our reads from ever ending.
  if (in) in->read.reset();
  if (out) out->write.reset();
  if (err) err->write.reset();
  if (rc != 0) {
    o.startError = errText(rc);
    return o;
  }

  Streams s;
  if (in) s.in = std::move(in->write);
  if (out) s.out = std::move(out->read);
  if (err) s.err = std::move(err->read);
  bool finished;
  {
    PipeSignalGuard guard;
    finished = pump(s, cmd.input ? std::string_view(*cmd.input) : "", o, deadline);
  }
  // Stop reading: a grandchild may still hold the pipes after the child is gone.
  s = Streams{};

  bool killed = !finished;
  int st = waitChild(pid, deadline, killed);
  if (WIFEXITED(st)) {
    o.status = WEXITSTATUS(st);
  } else {
    o.status = -1;
    // Only when our kill ended it: a child that finished just before keeps its own outcome.
    o.timedOut = killed && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
  }
  return o;
}

}  // namespace gorva::proc
