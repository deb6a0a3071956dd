#pragma once
// A raw HTTP client for the tests of the login listener: plain sockets, bounded waits.

#include <chrono>
#include <string>
#include <string_view>

namespace gorva::app::testclient {

// A connected socket, or -1 when the connection is refused.
int connectTo(const char* ip, int port);
// Reads until the peer closes or the limit passes.
std::string readAll(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5));
void sendAll(int fd, std::string_view bytes);
// Connects to 127.0.0.1, sends the bytes, reads the answer; empty when refused.
std::string roundTrip(int port, std::string_view bytes);
// A GET of the target on 127.0.0.1 and the answer's status line.
std::string getStatus(int port, const std::string& target);
std::string statusLine(const std::string& response);

}  // namespace gorva::app::testclient
