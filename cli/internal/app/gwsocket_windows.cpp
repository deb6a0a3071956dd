/*
 * Sends one line over a Unix-domain socket through UnixSocket and returns the answer through its
 * first newline.
 */
#include "gwsocket.hpp"

#include <cstring>

#include <fmt/format.h>

#include "afunix.hpp"

namespace gorva::app {

namespace {

constexpr std::size_t readBuffer = 4096;

}  // namespace

std::expected<std::string, std::string> gwExchange(const std::string& socketPath, std::string_view line) {
  auto s = UnixSocket::Connect(socketPath);
  if (!s) return std::unexpected(fmt::format("connect to {}: {}", socketPath, s.error()));
  if (auto sent = s->SendAll(line); !sent) return std::unexpected(fmt::format("write to {}: {}", socketPath, sent.error()));

  std::string answer;
  char buf[readBuffer];
  for (;;) {
    auto n = s->Recv(buf, sizeof buf);
    // A failed read and a closed connection both end the loop without an error, and the caller
    // gets the bytes read so far.
    if (!n || *n == 0) break;
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', *n));
    if (nl) {
      // For "ok\nrest" the newline is at index 2, so three bytes are kept.
      answer.append(buf, static_cast<std::size_t>(nl - buf + 1));
      break;
    }
    answer.append(buf, *n);
  }
  return answer;
}

}  // namespace gorva::app
