/*
 * Sends one line to a Unix-domain socket and returns the answer through its first newline.
 * gwExchange opens a new connection for each call, and Fd closes it on every way out.
 */
#include "gwsocket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace gorva::app {

namespace {

struct Fd {
  int fd;
  // The check lets an Fd hold the -1 of a failed socket call.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr std::size_t readBuffer = 4096;

}  // namespace

std::expected<std::string, std::string> gwExchange(const std::string& socketPath, std::string_view line) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the array is refused too, because its closing zero byte would not fit.
  if (socketPath.size() >= sizeof addr.sun_path)
    return std::unexpected(fmt::format("the socket path {} is too long", socketPath));
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);

  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  int rc;
  do rc = ::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(fmt::format("connect to {}: {}", socketPath, std::strerror(errno)));

  for (std::size_t done = 0; done < line.size();) {
    // MSG_NOSIGNAL: a gateway that went away is an error here, not a SIGPIPE for the process.
    ssize_t n = ::send(s.fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("write to {}: {}", socketPath, std::strerror(errno)));
    }
    // send may take only part of the line; the next round goes on from the first unsent byte.
    done += static_cast<std::size_t>(n);
  }

  std::string answer;
  char buf[readBuffer];
  while (true) {
    ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // 0 is the peer's close and a negative value a failure; both keep what was read before.
    if (n <= 0) break;
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    if (nl) {
      // The + 1 keeps the newline; bytes read after it are dropped.
      answer.append(buf, static_cast<std::size_t>(nl - buf + 1));
      break;
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

}  // namespace gorva::app
