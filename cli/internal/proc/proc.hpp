#pragma once
// Child processes: found on PATH (never in the current folder), fed a standard input, their
// streams collected or passed through, ended when they outlive their time limit.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace gorva::proc {

struct Command {
  std::string program;             // a name looked up on PATH, or a path with a separator
  std::vector<std::string> args;   // the arguments after the program's name
  std::optional<std::string> input;  // written to the child's standard input; none: inherit ours
  bool collect = true;             // collect stdout and stderr; false: the child uses ours
  std::chrono::milliseconds timeout{0};  // 0: no limit
};

struct Outcome {
  std::optional<std::string> startError;  // the program was not found or could not start
  int status = 0;         // exit status; -1 when the system gives none (ended by a signal)
  bool timedOut = false;  // ended because it outlived its time limit
  std::string out;
  std::string err;

  bool ok() const { return !startError && !timedOut && status == 0; }
};

using Runner = std::function<Outcome(const Command&)>;

// Runs the child and waits for it.
Outcome Run(const Command& cmd);

// The full path of a program found through PATH (and the system folder on Windows); empty entries
// and "." are skipped so that a program planted in the current folder is never run.
std::optional<std::string> LookPath(std::string_view name);

// The command line that Windows programs split back into exactly these words (the rules of
// CommandLineToArgvW and the C runtime): a word is quoted when it is empty or holds a blank or a
// quote, a quote inside is escaped, and backslashes are doubled where they precede a quote.
std::string WindowsCommandLine(const std::vector<std::string>& words);

// The exit code and error of a finished child: its non-zero status is passed on without an error;
// a child that could not run gives 1 and "cannot run %s: %s".
std::pair<int, std::optional<common::Error>> ExitCode(const Outcome& o, std::string_view program);

}  // namespace gorva::proc
