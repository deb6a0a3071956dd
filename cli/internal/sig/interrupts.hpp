#pragma once
// The platform's half of RunInterruptible: Ctrl-C as a notification instead of the end of the
// process, and the hand-over of the work's exit code, both waited for in one place.

#include <functional>
#include <memory>
#include <optional>

namespace gorva::sig {

class Interrupts {
 public:
  Interrupts();   // from here on an interrupt is only noted
  ~Interrupts();  // the disposition from before comes back
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // Hands the exit code over to Wait. It may run after the Interrupts is gone.
  std::function<void(int)> Deliver() const;

  // Blocks until the exit code arrives (returned) or an interrupt does (nullopt). Interrupts
  // that pile up before a call count as one.
  std::optional<int> Wait();

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace gorva::sig
