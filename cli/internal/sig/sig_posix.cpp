#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "sig/interrupts.hpp"

namespace gorva::sig {
namespace {

constexpr char kInterrupt = 'i';
constexpr char kCode = 'c';

// One pipe wakes the wait for both events. It is never closed: a handler that is still running on
// another thread when the disposition goes back may write to it, and a work thread abandoned by
// an earlier run may still hand over its code.
int wakeRead = -1;
int wakeWrite = -1;

// Made at the first run, which the entry starts before any child; the flags follow at once.
void openWakePipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (pipe(fds) != 0) return;
    for (int fd : fds) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    wakeRead = fds[0];
    wakeWrite = fds[1];
  });
}

// A full pipe drops the byte, which is harmless: the wait then has bytes to wake up for.
void wake(char what) {
  ssize_t n = write(wakeWrite, &what, 1);
  (void)n;
}

void onInterrupt(int) {
  int saved = errno;
  wake(kInterrupt);
  errno = saved;
}

// Reads what is waiting; true when an interrupt was among it.
bool drain() {
  bool interrupted = false;
  char buf[64];
  ssize_t n;
  while ((n = read(wakeRead, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) interrupted |= buf[i] == kInterrupt;
  }
  return interrupted;
}

}  // namespace

struct Interrupts::Slot {
  std::mutex mu;
  std::condition_variable ready;
  std::optional<int> code;
};

struct Interrupts::Saved {
  bool installed = false;
  struct sigaction old {};
};

Interrupts::Interrupts() : slot_(std::make_shared<Slot>()), saved_(std::make_unique<Saved>()) {
  openWakePipe();
  if (wakeRead < 0) return;
  // Leftovers of an earlier run (a late code of abandoned work) mean nothing to this one.
  drain();
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  // Other threads' system calls go on after the handler instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  saved_->installed = sigaction(SIGINT, &sa, &saved_->old) == 0;
}

Interrupts::~Interrupts() {
  if (saved_->installed) sigaction(SIGINT, &saved_->old, nullptr);
}

std::function<void(int)> Interrupts::Deliver() const {
  return [slot = slot_](int code) {
    {
      std::lock_guard lock(slot->mu);
      slot->code = code;
    }
    slot->ready.notify_one();
    if (wakeWrite >= 0) wake(kCode);
  };
}

std::optional<int> Interrupts::Wait() {
  if (wakeRead < 0) {
    // Without the pipe no handler was installed: Ctrl-C ends the process as usual.
    std::unique_lock lock(slot_->mu);
    slot_->ready.wait(lock, [&] { return slot_->code.has_value(); });
    return slot_->code;
  }
  for (;;) {
    pollfd p{wakeRead, POLLIN, 0};
    poll(&p, 1, -1);  // also when a signal cut it short: look at what is there
    bool interrupted = drain();
    {
      std::lock_guard lock(slot_->mu);
      if (slot_->code) return slot_->code;
    }
    if (interrupted) return std::nullopt;
  }
}

}  // namespace gorva::sig
