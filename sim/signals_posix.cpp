/*
 * Turns SIGTERM and SIGINT into a byte on a pipe, which WaitForStopSignal blocks on;
 * CatchStopSignals must run first to create it.
 */
#include "signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace gorva::sim {

namespace {

int stopPipe[2] = {-1, -1};

// Limited to async-signal-safe work; errno is restored for the code it interrupted.
void onStop(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] auto n = ::write(stopPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

bool CatchStopSignals() {
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}

void WaitForStopSignal() {
  char b;
  while (::read(stopPipe[0], &b, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace gorva::sim
