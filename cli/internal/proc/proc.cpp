/*
 * Holds the parts of running a child that need no system call: joining words into one Windows
 * command line, and turning a finished child's outcome into our own exit code and error.
 */
#include "proc/proc.hpp"

#include <fmt/printf.h>

namespace gorva::proc {

std::string WindowsCommandLine(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line += ' ';
    if (!w.empty() && w.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += w;
      continue;
    }
    line += '"';
    for (std::size_t i = 0;; ++i) {
      std::size_t backslashes = 0;
      for (; i < w.size() && w[i] == '\\'; ++i) ++backslashes;
      if (i == w.size()) {
        // They precede the closing quote.
        line.append(backslashes * 2, '\\');
        break;
      }
      if (w[i] == '"') {
        // Two per backslash plus one for the quote: a\"b has one before its quote and gets three.
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      line += w[i];
    }
    line += '"';
  }
  return line;
}

std::pair<int, std::optional<common::Error>> ExitCode(const Outcome& o, std::string_view program) {
  // A start error takes precedence over the time limit.
  std::optional<std::string> failure = o.startError;
  // A child ended for outliving its limit has no status of its own to pass on.
  if (!failure && o.timedOut) failure = "timed out";
  if (failure) {
    return {1, common::Error::error(fmt::sprintf("cannot run %s: %s", program, *failure))};
  }
  return {o.status, std::nullopt};
}

}  // namespace gorva::proc
