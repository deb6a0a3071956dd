#pragma once
// Raw sockets for the tests that talk to real servers (the login listener, the HTTP carriers, the
// gateway socket): plain sockets, bounded waits (testclient_posix.cpp / testclient_windows.cpp).

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace gorva::app::testclient {

// The platform's part: wait up to ms for bytes (above 0: ready), and read what is there (0: the
// peer closed; below 0: an error).
int waitReadable(int fd, int ms);
long recvSome(int fd, char* buf, std::size_t n);

// A connected socket, or -1 when the connection is refused.
int connectTo(const char* ip, int port);
// Reads until the peer closes or the limit passes.
std::string readAll(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Reads until done holds on what arrived, the peer closes, or no byte comes for 5 s.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& done);
void sendAll(int fd, std::string_view bytes);
void closeSocket(int fd);
// Connects to 127.0.0.1, sends the bytes, reads the answer; empty when refused.
std::string roundTrip(int port, std::string_view bytes);
// A GET of the target on 127.0.0.1 and the answer's status line.
std::string getStatus(int port, const std::string& target);
std::string statusLine(const std::string& response);

// A listening socket on 127.0.0.1 at a port the system chooses, and that port.
int listenLoopback(int& port);
// A listening Unix-domain socket at the path; -1 where the system has none (Wine 8).
int listenUnix(const std::string& path);
// Whether Unix-domain sockets work here.
bool haveUnixSockets();
// The next connection on a listening socket within 5 s; -1 when none came.
int acceptOne(int listenFd);
// A port of 127.0.0.1 that nothing listens on.
int closedPort();

}  // namespace gorva::app::testclient
