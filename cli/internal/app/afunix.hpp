#pragma once
// Windows 10's AF_UNIX stream sockets, which the gateway carrier and the "unix:" HTTP path share
// (afunix_windows.cpp; elsewhere each carrier uses the system's sockets directly).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gorva::app {

class UnixSocket {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Connects to the socket file; the error is the system's message.
  static std::expected<UnixSocket, std::string> Connect(const std::string& path);
  UnixSocket(UnixSocket&& o) noexcept;
  UnixSocket& operator=(UnixSocket&&) = delete;
  ~UnixSocket();

  // Writes all the bytes before the deadline.
  std::expected<void, std::string> SendAll(std::string_view bytes, Deadline deadline = std::nullopt);
  // Reads what has arrived, at most n bytes, waiting until the deadline; 0 at the end.
  std::expected<std::size_t, std::string> Recv(char* buf, std::size_t n, Deadline deadline = std::nullopt);

 private:
  explicit UnixSocket(std::uintptr_t s) : s_(s) {}
  std::uintptr_t s_;
};

}  // namespace gorva::app
