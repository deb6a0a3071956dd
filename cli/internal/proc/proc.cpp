#include "proc/proc.hpp"

#include <fmt/printf.h>

namespace gorva::proc {

std::pair<int, std::optional<common::Error>> ExitCode(const Outcome& o, std::string_view program) {
  std::optional<std::string> failure = o.startError;
  // A child ended for outliving its limit has no status of its own to pass on.
  if (!failure && o.timedOut) failure = "timed out";
  if (failure) {
    return {1, common::Error::error(fmt::sprintf("cannot run %s: %s", program, *failure))};
  }
  return {o.status, std::nullopt};
}

}  // namespace gorva::proc
