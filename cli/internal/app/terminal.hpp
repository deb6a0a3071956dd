#pragma once
// Terminal tests and hidden input.

#include <cstdio>
#include <optional>
#include <string>

#include "proc/proc.hpp"

namespace gorva::app {

// Whether the process's own standard input is a terminal.
bool stdinIsTerminal();

// A character device that is not the null device counts as a terminal.
bool isTerminalFile(int fd);

// Switches the terminal's echo with stty; the error of that run, if any.
std::optional<std::string> noEcho(const proc::Runner& run, bool off);

}  // namespace gorva::app
