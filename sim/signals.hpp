#pragma once
// SIGTERM and SIGINT end the sim cleanly.

namespace gorva::sim {

// Installs the handlers; a closed peer's SIGPIPE is ignored (writes fail instead). False when
// the handlers cannot be set up.
bool CatchStopSignals();

// Blocks until SIGTERM or SIGINT arrives.
void WaitForStopSignal();

}  // namespace gorva::sim
