/*
 * Gives tests the same socket calls over Winsock, carrying each SOCKET as an int that the caller
 * must close. The functions that create sockets start Winsock first; the ones that wait, read or
 * send rely on that, since their descriptor must come from such a call. Unix-domain support is
 * found at run time, so tests can ask before they use it.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <afunix.h>

#include <cstring>

#include "testclient.hpp"

namespace gorva::app::testclient {

namespace {

// Winsock's handles fit an int: the kernel keeps them below 2^24 for 32-bit programs' sake.
SOCKET sock(int fd) { return static_cast<SOCKET>(fd); }

void startup() {
  // A function-local static runs its initialiser once, even with several threads, so repeated
  // calls cost nothing and WSAStartup is not repeated.
  static int done = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  (void)done;
}

}  // namespace

int waitReadable(int fd, int ms) {
  WSAPOLLFD p{sock(fd), POLLRDNORM, 0};
  return WSAPoll(&p, 1, ms);
}

long recvSome(int fd, char* buf, std::size_t n) { return recv(sock(fd), buf, static_cast<int>(n), 0); }

int connectTo(const char* ip, int port) {
  startup();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    int n = send(sock(fd), bytes.data(), static_cast<int>(bytes.size()), 0);
    if (n <= 0) return;
    // A partial send leaves a tail: if 1000 of 1500 bytes went, the next pass sends the last 500.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void closeSocket(int fd) { closesocket(sock(fd)); }

int listenLoopback(int& port) {
  startup();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
    closesocket(s);
    return -1;
  }
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  // bind was given port 0, so the real port is read back and turned from network to host byte
  // order.
  port = ntohs(a.sin_port);
  return static_cast<int>(s);
}

int listenUnix(const std::string& path) {
  startup();
  SOCKET s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zeroed structure and the one byte held back keep the path terminated; a path too long for
  // the array is cut.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
    closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}

bool haveUnixSockets() {
  startup();
  // Creating a socket is the whole probe: nothing is bound, so no file is left behind.
  SOCKET s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return false;
  closesocket(s);
  return true;
}

int acceptOne(int listenFd) {
  if (waitReadable(listenFd, 5000) != 1) return -1;
  SOCKET c = accept(sock(listenFd), nullptr, nullptr);
  // INVALID_SOCKET is an unsigned all-ones value, so it is mapped to the -1 that callers test for.
  return c == INVALID_SOCKET ? -1 : static_cast<int>(c);
}

int closedPort() {
  int port = 0;
  int fd = listenLoopback(port);
  closeSocket(fd);
  return port;
}

}  // namespace gorva::app::testclient
