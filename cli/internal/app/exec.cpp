/*
 * Defines the command-line shape of two VM verbs and carries them out as calls to the service.
 * execVerb and logsVerb describe the arguments; runner::vmExec and runner::vmLogs later read the
 * parsed values, send them through Call and turn the answer into output, notes and an exit code.
 * Ranges are stated in the help but not checked here, so a number outside them still goes to the
 * service.
 */
#include "exec.hpp"

#include <algorithm>
#include <climits>

#include <fmt/printf.h>

#include "build.hpp"
#include "common/render.hpp"
#include "common/text.hpp"
#include "runner.hpp"
#include "tree.hpp"

namespace gorva::app {

using common::Int;
using common::Str;
using common::Truthy;

namespace {

// The service's limits, stated in the texts; the service enforces them.
constexpr int timeoutMax = 300;
constexpr int timeoutDefault = 60;
constexpr int streamKiB = 256;

// What the shell uses for a command that ran out of time.
constexpr int timedOutCode = 124;

argv::Arg vmName() {
  argv::Arg a = positional("name", "the VM's name, from gorva vm ls");
  a.Metavar = "vm";
  return a;
}

}  // namespace

argv::Command execVerb() {
  argv::Arg command = positional("command",
                                 "the command. The CLI joins its words with spaces, as ssh does. Put -- before a "
                                 "command with flags: gorva vm exec web1 -- ls -la");
  command.Repeat = true;
  argv::Arg timeout = option("--timeout", fmt::sprintf("the seconds that the command may run, 1 to %d (default %d). "
                                                       "Then the command stops, with the programs that it started, "
                                                       "and the CLI exits with 124",
                                                       timeoutMax, timeoutDefault));
  timeout.Check = checkInt;
  return verb("exec",
              fmt::sprintf("run one command in a VM and show its output. A sleeping VM wakes first. The command runs "
                           "in bash as the user gorva, in its home folder, with no terminal and no input. The CLI "
                           "exits with the command's exit code. ssh <vm>.<tenant>.%s gives a full terminal",
                           build::ServiceDomain),
              {vmName(), command, timeout});
}

argv::Command logsVerb() {
  argv::Arg lines = option("-n", "how many of the last lines to show (default 100, at most 10000)");
  lines.Flags.push_back("--lines");
  lines.Dest = "lines";
  lines.Default = "100";
  lines.Check = checkInt;
  return verb("logs", "the VM's console output", {vmName(), lines});
}

Outcome runner::vmExec() {
  Map args{{"name", Parsed.Str("name")}};
  auto words = Parsed.Values.find("command");
  // The words are joined without quoting, so a word that held spaces is split again by the remote
  // shell.
  args["command"] = common::Join(words == Parsed.Values.end() ? std::vector<std::string>{} : words->second, " ");
  // Sent only when typed. An explicit 0 therefore goes out as 0, while a missing option leaves the
  // key out.
  if (Parsed.WasGiven("timeout")) args["timeout"] = intOf("timeout");

  auto answer = Call("exec", args);
  if (!answer) return fail(answer.error());
  const Value& res = *answer;
  // Both streams are written before the notes and before the time-out is looked at, so a stopped
  // command still shows what it printed.
  out(Str(res["stdout"]));
  err(Str(res["stderr"]));
  if (Truthy(res["truncated"]))
    err(fmt::sprintf("gorva: the output was longer than %d KiB for a stream: it shows only the end\n", streamKiB));
  if (!Truthy(res["timed_out"])) {
    // Clamped, not cut to int: a code that wrapped into 0..255 would pass for another one.
    std::int64_t code = std::clamp<std::int64_t>(Int(res["exit_code"]), INT_MIN, INT_MAX);
    // 4294967299 is 2^32 + 3: a plain cast would give 3, the clamp gives INT_MAX.
    return {static_cast<int>(code), std::nullopt};
  }
  // A missing option and an explicit 0 both read as 0 here, and both make the message name 60.
  std::int64_t limit = intOf("timeout");
  err(fmt::sprintf("gorva: the command ran out of time after %d s, and Gorva stopped it\n",
                   limit == 0 ? timeoutDefault : limit));
  return {timedOutCode, std::nullopt};
}

Outcome runner::vmLogs() {
  auto answer = Call("logs", Map{{"name", Parsed.Str("name")}, {"lines", intOf("lines")}});
  if (!answer) return fail(answer.error());
  // The newline is added whatever the text ends with, so an empty log prints one blank line.
  out(Str(*answer) + "\n");
  return {};
}

}  // namespace gorva::app
