#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <system_error>
#include <thread>

#include "listener.hpp"

namespace gorva::app {

namespace {

using Clock = std::chrono::steady_clock;

// What is left of a page after the response: bytes the client still sends are read away before
// the close, so that the close does not reset the connection under the page.
constexpr std::size_t lingerBytes = 64 << 10;
constexpr auto lingerTime = std::chrono::seconds(1);

std::string sysText(int err) { return std::generic_category().message(err); }

int msUntil(Clock::time_point t) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
}

enum class waited { ready, timedOut, stopped };

class posixListener final : public Listener {
 public:
  posixListener(int fd, int port, int wakeRead, int wakeWrite, Route route, Sink sink, listenerLimits limits)
      : fd_(fd), port_(port), wakeRead_(wakeRead), wakeWrite_(wakeWrite), route_(std::move(route)),
        sink_(std::move(sink)), limits_(limits) {}

  ~posixListener() override { Shutdown(std::chrono::milliseconds(0)); }

  void start() { acceptor_ = std::thread([this] { acceptLoop(); }); }

  int Port() const override { return port_; }

  void Shutdown(std::chrono::milliseconds grace) override {
    if (shut_) return;
    shut_ = true;
    abortAt_ = Clock::now() + grace;
    stopping_.store(true, std::memory_order_release);
    char b = 1;
    while (::write(wakeWrite_, &b, 1) < 0 && errno == EINTR) {
    }
    if (acceptor_.joinable()) acceptor_.join();
    ::close(fd_);
    for (auto& c : conns_) c->t.join();
    conns_.clear();
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

 private:
  struct conn {
    std::thread t;
    std::atomic<bool> done{false};
  };

  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Waits until fd is ready for events, the deadline passes, or the listener stops. A stop ends
  // an idle wait at once; a request in progress keeps its time up to the end of the grace.
  waited waitFor(int fd, short events, Clock::time_point deadline, bool idle) const {
    for (;;) {
      bool stop = stopping();
      Clock::time_point limit = deadline;
      if (stop) {
        // Idle means nothing has come yet, not even into the socket's buffer.
        if (idle) {
          pollfd p{fd, events, 0};
          if (::poll(&p, 1, 0) <= 0) return waited::stopped;
          idle = false;
        }
        if (abortAt_ < limit) limit = abortAt_;
      }
      int ms = msUntil(limit);
      if (ms == 0) return stop && limit == abortAt_ ? waited::stopped : waited::timedOut;
      pollfd p[2] = {{fd, events, 0}, {wakeRead_, POLLIN, 0}};
      int rc = ::poll(p, stop ? 1 : 2, ms);
      if (rc < 0 && errno != EINTR) return waited::stopped;
      if (rc > 0 && p[0].revents != 0) return waited::ready;
    }
  }

  bool writeAll(int fd, std::string_view data, Clock::time_point deadline) const {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (waitFor(fd, POLLOUT, deadline, false) != waited::ready) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  void lingeringClose(int fd) const {
    ::shutdown(fd, SHUT_WR);
    auto deadline = Clock::now() + lingerTime;
    std::size_t drained = 0;
    char buf[4096];
    while (drained < lingerBytes && waitFor(fd, POLLIN, deadline, false) == waited::ready) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  // One request on one connection: read its head within the limits, answer, close.
  void serve(int fd) {
    auto deadline = Clock::now() + limits_.headTime;
    std::string buf;
    parsed p;
    bool late = false;
    for (;;) {
      p = parseRequest(buf, limits_.maxHead);
      if (p.state != parseState::incomplete) break;
      waited w = waitFor(fd, POLLIN, deadline, buf.empty());
      if (w == waited::stopped) {
        ::close(fd);
        return;
      }
      if (w == waited::timedOut) {
        late = true;
        break;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }

    routed r = answerRequest(p, late, route_);
    writeAll(fd, serialize(r.response), Clock::now() + limits_.headTime);
    if (r.result) sink_(*r.result);
    lingeringClose(fd);
  }

  void reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done.load()) {
        (*it)->t.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      if ((p[0].revents & POLLIN) == 0) {
        if ((p[0].revents & (POLLERR | POLLNVAL)) != 0) return;
        continue;
      }
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        // Out of descriptors or memory: wait a moment instead of spinning on the ready socket.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          pollfd w{wakeRead_, POLLIN, 0};
          ::poll(&w, 1, 50);
        }
        continue;
      }
      reap();
      if (conns_.size() >= limits_.maxConnections) {
        ::close(c);
        continue;
      }
      auto k = std::make_unique<conn>();
      conn* raw = k.get();
      try {
        k->t = std::thread([this, c, raw] {
          serve(c);
          raw->done.store(true);
        });
      } catch (const std::system_error&) {
        ::close(c);
        continue;
      }
      conns_.push_back(std::move(k));
    }
  }

  int fd_;
  int port_;
  int wakeRead_;
  int wakeWrite_;
  Route route_;
  Sink sink_;
  listenerLimits limits_;
  std::thread acceptor_;
  std::list<std::unique_ptr<conn>> conns_;  // the acceptor's until it has ended, then Shutdown's
  std::atomic<bool> stopping_{false};
  Clock::time_point abortAt_;  // written before stopping_ is set, read after it is seen
  bool shut_ = false;
};

}  // namespace

std::expected<std::unique_ptr<Listener>, std::string> Listener::Start(Route route, Sink sink, listenerLimits limits) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(sysText(errno));
  auto fail = [fd](int err) {
    ::close(fd);
    return std::unexpected(sysText(err));
  };
  // The loopback address itself, not a name that could resolve elsewhere or all interfaces.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(errno);
  if (::listen(fd, 16) != 0) return fail(errno);
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail(errno);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail(errno);
  auto l = std::make_unique<posixListener>(fd, ntohs(a.sin_port), wake[0], wake[1], std::move(route), std::move(sink),
                                           limits);
  try {
    l->start();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  return l;
}

}  // namespace gorva::app
