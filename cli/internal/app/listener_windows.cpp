#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <system_error>
#include <thread>

#include "common/win32.hpp"
#include "listener.hpp"

namespace gorva::app {

namespace {

using Clock = std::chrono::steady_clock;

// What is left of a page after the response: bytes the client still sends are read away before
// the close, so that the close does not reset the connection under the page.
constexpr std::size_t lingerBytes = 64 << 10;
constexpr auto lingerTime = std::chrono::seconds(1);
// Winsock has no pipe to wake a wait with: waits look at the stop flag this often.
constexpr int stopCheckMs = 50;

std::string wsaText(int err) { return common::SystemMessage(static_cast<unsigned long>(err)); }

int msUntil(Clock::time_point t) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
}

bool wouldBlock(int err) { return err == WSAEWOULDBLOCK || err == WSAEINTR; }

enum class waited { ready, timedOut, stopped };

class windowsListener final : public Listener {
 public:
  windowsListener(SOCKET fd, int port, Route route, Sink sink, listenerLimits limits)
      : fd_(fd), port_(port), route_(std::move(route)), sink_(std::move(sink)), limits_(limits) {}

  ~windowsListener() override { Shutdown(std::chrono::milliseconds(0)); }

  void start() { acceptor_ = std::thread([this] { acceptLoop(); }); }

  int Port() const override { return port_; }

  void Shutdown(std::chrono::milliseconds grace) override {
    if (shut_) return;
    shut_ = true;
    abortAt_ = Clock::now() + grace;
    stopping_.store(true, std::memory_order_release);
    if (acceptor_.joinable()) acceptor_.join();
    closesocket(fd_);
    for (auto& c : conns_) c->t.join();
    conns_.clear();
  }

 private:
  struct conn {
    std::thread t;
    std::atomic<bool> done{false};
  };

  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Waits until fd is ready for events, the deadline passes, or the listener stops. A stop ends
  // an idle wait at once; a request in progress keeps its time up to the end of the grace.
  waited waitFor(SOCKET fd, short events, Clock::time_point deadline, bool idle) const {
    for (;;) {
      bool stop = stopping();
      Clock::time_point limit = deadline;
      if (stop) {
        if (idle) return waited::stopped;
        if (abortAt_ < limit) limit = abortAt_;
      }
      int ms = msUntil(limit);
      if (ms == 0) return stop && limit == abortAt_ ? waited::stopped : waited::timedOut;
      WSAPOLLFD p{fd, events, 0};
      int rc = WSAPoll(&p, 1, stop ? ms : std::min(ms, stopCheckMs));
      if (rc == SOCKET_ERROR && !wouldBlock(WSAGetLastError())) return waited::stopped;
      if (rc > 0 && p.revents != 0) return waited::ready;
    }
  }

  bool writeAll(SOCKET fd, std::string_view data, Clock::time_point deadline) const {
    while (!data.empty()) {
      int n = send(fd, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)), 0);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (n == SOCKET_ERROR && wouldBlock(WSAGetLastError())) {
        if (waitFor(fd, POLLWRNORM, deadline, false) != waited::ready) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  void lingeringClose(SOCKET fd) const {
    shutdown(fd, SD_SEND);
    auto deadline = Clock::now() + lingerTime;
    std::size_t drained = 0;
    char buf[4096];
    while (drained < lingerBytes && waitFor(fd, POLLRDNORM, deadline, false) == waited::ready) {
      int n = recv(fd, buf, sizeof buf, 0);
      if (n == SOCKET_ERROR && wouldBlock(WSAGetLastError())) continue;
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
    closesocket(fd);
  }

  // One request on one connection: read its head within the limits, answer, close.
  void serve(SOCKET fd) {
    auto deadline = Clock::now() + limits_.headTime;
    std::string buf;
    parsed p;
    bool late = false;
    for (;;) {
      p = parseRequest(buf, limits_.maxHead);
      if (p.state != parseState::incomplete) break;
      waited w = waitFor(fd, POLLRDNORM, deadline, buf.empty());
      if (w == waited::stopped) {
        closesocket(fd);
        return;
      }
      if (w == waited::timedOut) {
        late = true;
        break;
      }
      char chunk[4096];
      int n = recv(fd, chunk, sizeof chunk, 0);
      if (n == SOCKET_ERROR && wouldBlock(WSAGetLastError())) continue;
      if (n <= 0) {
        closesocket(fd);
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
    while (!stopping()) {
      WSAPOLLFD p{fd_, POLLRDNORM, 0};
      int rc = WSAPoll(&p, 1, stopCheckMs);
      if (rc == SOCKET_ERROR) {
        if (wouldBlock(WSAGetLastError())) continue;
        return;
      }
      if (rc == 0) continue;
      if ((p.revents & POLLRDNORM) == 0) {
        if ((p.revents & (POLLERR | POLLNVAL)) != 0) return;
        continue;
      }
      SOCKET c = accept(fd_, nullptr, nullptr);
      if (c == INVALID_SOCKET) {
        // Out of sockets or memory: wait a moment instead of spinning on the ready socket.
        int err = WSAGetLastError();
        if (err == WSAEMFILE || err == WSAENOBUFS) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      // Not for any child that this process starts meanwhile; non-blocking like its listener.
      SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
      u_long nonBlocking = 1;
      ioctlsocket(c, FIONBIO, &nonBlocking);
      reap();
      if (conns_.size() >= limits_.maxConnections) {
        closesocket(c);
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
        closesocket(c);
        continue;
      }
      conns_.push_back(std::move(k));
    }
  }

  SOCKET fd_;
  int port_;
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
  static int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return std::unexpected(wsaText(started));
  SOCKET fd = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) return std::unexpected(wsaText(WSAGetLastError()));
  auto fail = [fd](int err) {
    closesocket(fd);
    return std::unexpected(wsaText(err));
  };
  // No other socket may bind the same port and take the callback, not even one of this user.
  BOOL exclusive = TRUE;
  if (setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0)
    return fail(WSAGetLastError());
  u_long nonBlocking = 1;
  if (ioctlsocket(fd, FIONBIO, &nonBlocking) != 0) return fail(WSAGetLastError());
  // The loopback address itself, not a name that could resolve elsewhere or all interfaces.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(WSAGetLastError());
  if (listen(fd, 16) != 0) return fail(WSAGetLastError());
  int len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail(WSAGetLastError());
  auto l = std::make_unique<windowsListener>(fd, ntohs(a.sin_port), std::move(route), std::move(sink), limits);
  try {
    l->start();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  return l;
}

}  // namespace gorva::app
