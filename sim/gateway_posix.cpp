/*
 * Serves a Unix stream socket on which each connection carries one request line and at most one
 * answer line. Bind must succeed before Serve runs; Serve then polls the listener together with a
 * pipe, and a byte that Stop writes to that pipe ends the loop. Connection threads work on entries
 * of a shared list, and reap joins them, closes their descriptors and drops the entries.
 */
#include "gateway.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace gorva::sim {

namespace {

constexpr std::size_t kMaxLine = 1 << 20;
constexpr auto kReadLimit = std::chrono::seconds(10);

std::string sysErr(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// The request line, without its newline; nullopt when it does not come whole in time. A client
// that ends its side without a newline has sent its line too.
std::optional<std::string> readLine(int fd) {
  std::string buf;
  // One deadline covers the whole line, so a client that sends a byte at a time cannot stretch it.
  auto deadline = std::chrono::steady_clock::now() + kReadLimit;
  char chunk[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return buf.empty() ? std::nullopt : std::optional(buf);
    buf.append(chunk, static_cast<std::size_t>(n));
    // Bytes after the first newline are dropped: "ab\ncd" gives "ab". A lone newline gives an
    // empty line, which still reaches the handler.
    if (auto nl = buf.find('\n'); nl != buf.npos) return buf.substr(0, nl);
    if (buf.size() > kMaxLine) return std::nullopt;
  }
}

// MSG_NOSIGNAL turns a write to a client that has gone into an error instead of a SIGPIPE that
// would end the process; the rest of the answer is then dropped.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

struct GatewaySocket::State {
  std::string path;
  Handler handler;
  int listenFd = -1;
  int stopPipe[2] = {-1, -1};
  bool bound = false;

  struct Conn {
    int fd;
    std::atomic<bool> done{false};
    std::thread thread;
  };
  std::mutex mu;
  // A list, because each thread keeps a reference to its Conn and adding or erasing others must
  // not move it.
  std::list<Conn> conns;

  // The descriptor is shut down here but closed in reap, so its number cannot be reused while reap
  // may still shut it down.
  void serve(Conn& c) {
    if (auto line = readLine(c.fd)) {
      if (auto answer = handler(*line)) writeAll(c.fd, *answer + "\n");
    }
    ::shutdown(c.fd, SHUT_RDWR);
    c.done = true;
  }

  // With all set, the shutdown wakes a thread waiting for input before the join. Joining under the
  // lock works because serve never takes mu.
  void reap(bool all) {
    std::lock_guard lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (all) ::shutdown(it->fd, SHUT_RDWR);
      if (all || it->done) {
        it->thread.join();
        ::close(it->fd);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
};

GatewaySocket::GatewaySocket(std::string path, Handler handler) : s_(std::make_unique<State>()) {
  s_->path = std::move(path);
  s_->handler = std::move(handler);
}

GatewaySocket::~GatewaySocket() {
  s_->reap(true);
  if (s_->listenFd >= 0) ::close(s_->listenFd);
  for (int fd : s_->stopPipe) {
    if (fd >= 0) ::close(fd);
  }
  if (s_->bound) ::unlink(s_->path.c_str());
}

std::expected<void, std::string> GatewaySocket::Bind() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (s_->path.empty() || s_->path.size() >= sizeof addr.sun_path)
    return std::unexpected(fmt::format("{}: a socket path is 1 to {} bytes", s_->path, sizeof addr.sun_path - 1));
  std::memcpy(addr.sun_path, s_->path.c_str(), s_->path.size());
  // A socket left by an earlier run is replaced; anything else at the path is kept.
  struct stat st;
  // lstat does not follow links, so a symlink at the path is refused, even one that points to a
  // socket.
  if (::lstat(s_->path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(fmt::format("{}: exists and is not a socket", s_->path));
    ::unlink(s_->path.c_str());
  }
  if (::pipe2(s_->stopPipe, O_CLOEXEC) != 0) return std::unexpected(sysErr("pipe"));
  s_->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s_->listenFd < 0) return std::unexpected(sysErr("socket"));
  if (::bind(s_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(sysErr(s_->path));
  s_->bound = true;
  if (::listen(s_->listenFd, 64) != 0) return std::unexpected(sysErr(s_->path));
  return {};
}

void GatewaySocket::Serve() {
  for (;;) {
    pollfd p[2] = {{s_->listenFd, POLLIN, 0}, {s_->stopPipe[0], POLLIN, 0}};
    int r = ::poll(p, 2, 1000);
    if (r < 0 && errno != EINTR) break;
    // The byte is never read, so a Stop that comes before Serve still ends it.
    if (p[1].revents) break;
    if (r > 0 && (p[0].revents & POLLIN)) {
      int fd = ::accept4(s_->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard lock(s_->mu);
        auto& c = s_->conns.emplace_back();
        c.fd = fd;
        c.thread = std::thread([this, &c] { s_->serve(c); });
      }
    }
    s_->reap(false);
  }
  s_->reap(true);
}

// Returns at once; Serve does the joining on its own thread, so wait for Serve to return before
// destroying the object.
void GatewaySocket::Stop() {
  char b = 1;
  [[maybe_unused]] auto n = ::write(s_->stopPipe[1], &b, 1);
}

}  // namespace gorva::sim
