#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "sig/interrupts.hpp"

namespace gorva::sig {
namespace {

// The console calls its handlers on a thread of its own, so a plain lock and condition serve.
// Never destroyed: a work thread abandoned by an earlier run may still hand over its code while
// the process ends.
struct State {
  std::mutex mu;
  std::condition_variable wake;
  bool interrupted = false;
};

State& state() {
  static State* s = new State;
  return *s;
}

BOOL WINAPI onControl(DWORD type) {
  // Closing the window, logging off and shutting down keep their default: the process ends.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    s.interrupted = true;
  }
  s.wake.notify_all();
  return TRUE;
}

}  // namespace

struct Interrupts::Slot {
  std::optional<int> code;  // guarded by the state's lock
};

struct Interrupts::Saved {
  bool installed = false;
};

Interrupts::Interrupts() : slot_(std::make_shared<Slot>()), saved_(std::make_unique<Saved>()) {
  State& s = state();
  {
    // An interrupt of an earlier run means nothing to this one.
    std::lock_guard lock(s.mu);
    s.interrupted = false;
  }
  saved_->installed = SetConsoleCtrlHandler(onControl, TRUE) != 0;
}

Interrupts::~Interrupts() {
  if (saved_->installed) SetConsoleCtrlHandler(onControl, FALSE);
}

std::function<void(int)> Interrupts::Deliver() const {
  return [slot = slot_](int code) {
    State& s = state();
    {
      std::lock_guard lock(s.mu);
      slot->code = code;
    }
    s.wake.notify_all();
  };
}

std::optional<int> Interrupts::Wait() {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.wake.wait(lock, [&] { return slot_->code.has_value() || s.interrupted; });
  if (slot_->code) return slot_->code;
  s.interrupted = false;
  return std::nullopt;
}

}  // namespace gorva::sig
