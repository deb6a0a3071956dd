#include "testclient.hpp"

namespace gorva::app::testclient {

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
