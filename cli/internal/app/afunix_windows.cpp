/*
 * Wraps a Winsock AF_UNIX stream socket in an object that owns its handle. Connect starts Winsock,
 * then makes and connects the socket; SendAll and Recv wait in select before they touch the socket
 * when a deadline is given, and the destructor closes the handle. Failures come back as the
 * system's message text.
 */
#include "afunix.hpp"

#include <winsock2.h>
#include <windows.h>
#include <afunix.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "common/win32.hpp"

namespace gorva::app {

namespace {

constexpr std::uintptr_t none = static_cast<std::uintptr_t>(INVALID_SOCKET);

std::string wsaError(int code) { return common::SystemMessage(static_cast<unsigned long>(code)); }

// The static's initializer runs WSAStartup once per process, even with several threads calling;
// later calls reuse its result, so a failed start stays failed.
std::optional<std::string> startup() {
  static int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return wsaError(rc);
  return std::nullopt;
}

// Waits until the socket can be read (or written); an error when the deadline passes first.
std::expected<void, std::string> await(SOCKET s, bool write, const UnixSocket::Deadline& deadline) {
  if (!deadline) return {};
  // Rounded up, so that a rest below one microsecond does not become a zero wait. A deadline
  // already past gives 0, and select then only polls; 1.5 seconds gives the timeval {1, 500000}.
  auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now()).count();
  if (left < 0) left = 0;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
  int rc = select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv);
  if (rc == SOCKET_ERROR) return std::unexpected(wsaError(WSAGetLastError()));
  if (rc == 0) return std::unexpected(wsaError(WSAETIMEDOUT));
  return {};
}

}  // namespace

std::expected<UnixSocket, std::string> UnixSocket::Connect(const std::string& path) {
  if (auto failed = startup()) return std::unexpected(*failed);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The socket's name is bytes in the system's code page; UTF-8 names work where it is UTF-8.
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(wsaError(WSAENAMETOOLONG));
  // The size check above leaves room for the terminating zero, which is copied too.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  SOCKET s = WSASocketW(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(wsaError(WSAGetLastError()));
  // From here the object owns the handle: if connect fails, the message is made first and the
  // return then closes the socket.
  UnixSocket sock(static_cast<std::uintptr_t>(s));
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(wsaError(WSAGetLastError()));
  return sock;
}

// The source keeps no handle, so only one of the two destructors closes the socket.
UnixSocket::UnixSocket(UnixSocket&& o) noexcept : s_(std::exchange(o.s_, none)) {}

UnixSocket::~UnixSocket() {
  if (s_ != none) closesocket(static_cast<SOCKET>(s_));
}

std::expected<void, std::string> UnixSocket::SendAll(std::string_view bytes, Deadline deadline) {
  auto s = static_cast<SOCKET>(s_);
  while (!bytes.empty()) {
    if (auto ready = await(s, true, deadline); !ready) return ready;
    // At most 1 MiB at a time, which fits send's int length. send may take less, so the loop drops
    // just what was taken; the deadline is a point in time and so covers all the chunks together.
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
    int n = send(s, bytes.data(), chunk, 0);
    if (n == SOCKET_ERROR) return std::unexpected(wsaError(WSAGetLastError()));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, std::string> UnixSocket::Recv(char* buf, std::size_t n, Deadline deadline) {
  auto s = static_cast<SOCKET>(s_);
  if (auto ready = await(s, false, deadline); !ready) return std::unexpected(ready.error());
  int got = recv(s, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)), 0);
  if (got == SOCKET_ERROR) return std::unexpected(wsaError(WSAGetLastError()));
  return static_cast<std::size_t>(got);
}

}  // namespace gorva::app
