#pragma once
// The run context given to Main. Every field may be left empty; Main fills in the real one.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "proc/proc.hpp"

namespace gorva::app {

struct Backend;
using BackendPtr = std::shared_ptr<Backend>;

using Writer = std::function<void(std::string_view)>;
// Reads up to n bytes into buf; 0 at the end of input.
using Reader = std::function<std::size_t(char* buf, std::size_t n)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;
using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// This computer, for what only its owner's programs do to it.
struct Computer {
  virtual ~Computer() = default;
  // Takes this computer's device tunnel down.
  virtual std::expected<void, common::Failure> Stop() = 0;
};
using ComputerPtr = std::shared_ptr<Computer>;

// The real one: the tunnel's commands through run (device.cpp).
ComputerPtr thisComputer(proc::Runner run);

struct IO {
  Reader Stdin;
  Writer Stdout;
  Writer Stderr;
  BackendPtr Backend;
  std::function<void(const std::string& url)> OpenBrowser;
  std::function<bool()> IsTerminal;
  ComputerPtr Computer;
  std::function<std::expected<std::string, std::string>()> Hostname;
  Clock Now;
  Sleeper Sleep;
  proc::Runner Run;  // child processes (ssh-keygen, ssh, stty, ...)
};

}  // namespace gorva::app
