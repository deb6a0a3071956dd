/*
 * Gives tests blocking loopback and Unix-domain stream sockets over the POSIX calls. Descriptors
 * are plain ints that the caller owns and must close; a function that fails to connect or listen
 * closes its own before returning -1. Waiting is left to poll, so a read blocks unless the caller
 * waited first.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "testclient.hpp"

namespace gorva::app::testclient {

int connectTo(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms);
}

long recvSome(int fd, char* buf, std::size_t n) { return static_cast<long>(::recv(fd, buf, n, 0)); }

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop drops what went and sends the rest.
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the test
    // process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void closeSocket(int fd) { ::close(fd); }

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The port was left 0 for bind, so the system's choice is known only after getsockname.
  port = ntohs(a.sin_port);
  return fd;
}

int listenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copying one byte less than the array keeps the final zero from the initialiser; a longer path
  // is cut.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool haveUnixSockets() { return true; }

int acceptOne(int listenFd) {
  pollfd p{listenFd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return -1;
  return ::accept(listenFd, nullptr, nullptr);
}

int closedPort() {
  int port = 0;
  int fd = listenLoopback(port);
  ::close(fd);
  return port;
}

}  // namespace gorva::app::testclient
