/*
 * Finds the connection by walking the process's descriptors and comparing the ports at both ends.
 * The match is shut down but not closed, so the descriptor stays with its owner.
 */
#include "cut.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

namespace gorva::sim {

namespace {

int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  // No port is negative, so sockets of other families do not match a real port.
  return -1;
}

}  // namespace

bool CutConnection(int localPort, int remotePort) {
  rlimit lim{};
  int maxFd = 1024;
  // An unlimited or unreadable limit leaves the walk at 1024 descriptors; a larger one is capped
  // at 65536.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    maxFd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536));
  // The server's socket is the one whose two ends carry the request's two ports.
  for (int fd = 0; fd < maxFd; ++fd) {
    sockaddr_storage local{}, peer{};
    socklen_t n = sizeof local, m = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || portOf(local) != localPort) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0 || portOf(peer) != remotePort) continue;
    ::shutdown(fd, SHUT_RDWR);
    return true;
  }
  return false;
}

}  // namespace gorva::sim
