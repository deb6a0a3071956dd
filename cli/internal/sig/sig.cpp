#include "sig/sig.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

#include "sig/interrupts.hpp"

namespace gorva::sig {
namespace {

std::atomic<std::int32_t> holds{0};

}  // namespace

void Hold() { holds.fetch_add(1); }
void Release() { holds.fetch_sub(1); }
bool Held() { return holds.load() > 0; }

int RunInterruptible(std::function<int()> work) {
  Interrupts interrupts;
  std::thread worker([deliver = interrupts.Deliver(), work = std::move(work)] { deliver(work()); });
  for (;;) {
    if (std::optional<int> code = interrupts.Wait()) {
      worker.join();
      return *code;
    }
    // Each interrupt is judged against the hold at the moment it arrives.
    if (!Held()) {
      // The process ends with this code; whatever the work was doing is abandoned with it.
      worker.detach();
      return 130;
    }
  }
}

}  // namespace gorva::sig
