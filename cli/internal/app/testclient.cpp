/*
 * Builds whole text exchanges for tests on top of the platform's socket calls: a status check
 * sends a GET through the round trip, which connects, sends, reads and closes. A failed read ends
 * the text early instead of reporting an error.
 */
#include "testclient.hpp"

namespace gorva::app::testclient {

std::string readAll(int fd, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  std::string got;
  // The deadline is set once, so a peer that trickles bytes cannot stretch the wait: 3 s into a 5
  // s limit, the next wait gets at most 2000 ms.
  auto deadline = Clock::now() + limit;
  for (;;) {
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (ms <= 0 || waitReadable(fd, ms) <= 0) break;
    char buf[4096];
    long n = recvSome(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string readUntil(int fd, const std::function<bool(const std::string&)>& done) {
  std::string got;
  char buf[4096];
  while (!done(got)) {
    if (waitReadable(fd, 5000) != 1) break;
    long n = recvSome(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string roundTrip(int port, std::string_view bytes) {
  int fd = connectTo("127.0.0.1", port);
  if (fd < 0) return "";
  sendAll(fd, bytes);
  std::string got = readAll(fd);
  closeSocket(fd);
  return got;
}

std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

std::string getStatus(int port, const std::string& target) {
  return statusLine(roundTrip(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
}

}  // namespace gorva::app::testclient
