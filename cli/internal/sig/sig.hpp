#pragma once
// Ctrl-C and the hold counter. While the screen forward holds the terminal, an interrupt is
// ignored; otherwise the entry ends the process with 130 at once.

#include <functional>

namespace gorva::sig {

void Hold();     // raise the hold counter
void Release();  // lower it
bool Held();     // the counter is above 0

// Runs work() on a second thread and waits for its exit code or for an interrupt that arrives
// while nothing holds the terminal (then returns 130 without waiting for work). Interrupts are
// caught only while this runs.
int RunInterruptible(std::function<int()> work);

}  // namespace gorva::sig
