// The ops that look into a VM: exec over a small set of built-in commands (never a shell), the
// console log, and the metrics series.

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "ops.hpp"
#include "vmdata.hpp"
#include "vms.hpp"

namespace gorva::sim {

using common::Error;
using common::List;
using common::Map;
using common::Value;

namespace {

constexpr std::int64_t timeoutMax = 300;
constexpr std::int64_t timeoutDefault = 60;
// Counted in bytes, for stdout and stderr separately.
constexpr std::size_t streamMax = 256 * 1024;
constexpr std::int64_t linesMax = 10000;
// The bound keeps the output built in memory to about 6.9 MB before keepEnd cuts it to streamMax.
constexpr std::int64_t seqMax = 1'000'000;
constexpr std::int64_t day = 86400;

struct Run {
  std::string out, err;
  std::int64_t code = 0;
  bool timedOut = false;
};

// The built-in commands: echo, exit N, sleep N, seq N and cat of the VM's seeded files. A sleep
// longer than the time limit is stopped, as the service stops a command that runs out of time;
// a shorter one returns at once, so that tests never wait.
Run runCommand(const VMData* data, const std::vector<std::string>& words, std::int64_t limit) {
  Run r;
  // A blank command has no words and succeeds with empty output and exit code 0.
  if (words.empty()) return r;
  const std::string& cmd = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());
  // Gives nullopt both for a missing argument and for one that is not an integer, so sleep and seq
  // refuse the two alike. exit tests for no argument first, because there it means 0.
  auto number = [&](std::size_t i) { return i < args.size() ? common::ParseInt64(args[i]) : std::nullopt; };
  if (cmd == "echo") {
    bool newline = args.empty() || args[0] != "-n";
    if (!newline) args.erase(args.begin());
    r.out = common::Join(args, " ") + (newline ? "\n" : "");
  } else if (cmd == "exit") {
    auto n = args.empty() ? std::optional<std::int64_t>(0) : number(0);
    if (n) {
      r.code = *n;
    } else {
      r.err = fmt::format("bash: line 1: exit: {}: numeric argument required\n", args[0]);
      r.code = 2;
    }
  } else if (cmd == "sleep") {
    auto n = number(0);
    if (!n || *n < 0) {
      r.err = "sleep: invalid time interval\n";
      r.code = 1;
    } else if (*n > limit) {
      // 143 is 128 plus 15, the shell's code for a command ended by SIGTERM. With a limit of 60,
      // sleep 60 still succeeds and sleep 61 ends here.
      r.timedOut = true;
      r.code = 143;
    }
  } else if (cmd == "seq") {
    auto n = number(0);
    if (!n || *n > seqMax) {
      r.err = fmt::format("seq: give a count of at most {}\n", seqMax);
      r.code = 1;
    } else {
      // A count of zero or below runs no turn and succeeds with empty output.
      for (std::int64_t i = 1; i <= *n; ++i) r.out += fmt::format("{}\n", i);
    }
  } else if (cmd == "cat") {
    // A missing file does not stop the loop: the files found still go to stdout and the exit code
    // ends as 1. Without seeded data each path is missing.
    for (const std::string& path : args) {
      const std::string* content = nullptr;
      if (data)
        if (auto it = data->files.find(path); it != data->files.end()) content = &it->second;
      if (content) {
        r.out += *content;
      } else {
        r.err += fmt::format("cat: {}: No such file or directory\n", path);
        r.code = 1;
      }
    }
  } else {
    r.err = fmt::format("bash: line 1: {}: command not found\n", cmd);
    r.code = 127;
  }
  return r;
}

// The service keeps the end of a stream that is too long.
bool keepEnd(std::string& s) {
  if (s.size() <= streamMax) return false;
  // With 300000 bytes the first 37856 go and the last 262144 stay.
  s.erase(0, s.size() - streamMax);
  return true;
}

// An asleep VM counts as up; the built-in commands need only its seeded data, so running them does
// not wake it.
std::optional<Error> checkUp(const VM& vm) {
  if (vm.state == "awake" || vm.state == "asleep") return std::nullopt;
  return Error{"conflict", fmt::format("{} is {}: wait until it is up", vm.name, vm.state)};
}

Reply exec(OpCall& c) {
  if (auto bad = OnlyArgs(c.args, {"command", "name", "timeout"})) return std::unexpected(*bad);
  auto vm = CallVM(c);
  if (!vm) return std::unexpected(vm.error());
  auto command = ArgText(c.args, "command");
  if (!command) return std::unexpected(command.error());
  auto timeout = OptInt(c.args, "timeout");
  if (!timeout) return std::unexpected(timeout.error());
  // The first test is whether the caller gave a timeout; the range applies only then, and the
  // default is filled in at the call of runCommand.
  if (*timeout && (**timeout < 1 || **timeout > timeoutMax))
    return std::unexpected(Error::invalid(fmt::format("the timeout is 1 to {} seconds, not {}", timeoutMax, **timeout)));
  if (auto bad = checkUp(**vm)) return std::unexpected(*bad);
  Run r = runCommand(FindVMData(c.model, (*vm)->tenant, (*vm)->name), common::Fields(*command),
                     timeout->value_or(timeoutDefault));
  bool truncated = keepEnd(r.out);
  // keepEnd stands left of the || so that it runs even when stdout was already cut; the other way
  // round a long stderr would then go out whole.
  truncated = keepEnd(r.err) || truncated;
  return Map{{"exit_code", r.code},
             {"stderr", r.err},
             {"stdout", r.out},
             {"timed_out", r.timedOut},
             {"truncated", truncated}};
}

Reply logs(OpCall& c) {
  if (auto bad = OnlyArgs(c.args, {"lines", "name"})) return std::unexpected(*bad);
  auto vm = CallVM(c);
  if (!vm) return std::unexpected(vm.error());
  auto lines = OptInt(c.args, "lines");
  if (!lines) return std::unexpected(lines.error());
  // OptInt reads it, but the argument is required, so its absence is refused here.
  if (!*lines) return std::unexpected(Error::invalid("missing argument: lines"));
  if (**lines < 1 || **lines > linesMax)
    return std::unexpected(Error::invalid(fmt::format("lines is 1 to {}, not {}", linesMax, **lines)));
  const VMData* data = FindVMData(c.model, (*vm)->tenant, (*vm)->name);
  // Data seeded for the VM wins even when its console is empty: the reply is then an empty text,
  // and the two boot lines appear only without an entry.
  std::vector<std::string> console =
      data ? data->console
           : std::vector<std::string>{"[    0.000000] Linux version 6.1.0-gorva (gorva-sim)",
                                      fmt::format("gorva-init: {} is up", (*vm)->name)};
  // Asking for more lines than there are gives them all. Of the two boot lines, a count of 1 gives
  // the second.
  std::size_t n = std::min(console.size(), static_cast<std::size_t>(**lines));
  return common::Join(std::vector<std::string>(console.end() - static_cast<std::ptrdiff_t>(n), console.end()), "\n");
}

// The service's step for a span: a minute for an hour, longer steps for longer spans.
std::int64_t stepFor(std::int64_t span) {
  // A span equal to a bound takes the finer step: 3600 seconds give 60 steps of a minute, 86400
  // give 288 of five minutes, and 7 days give 168 of an hour.
  if (span <= 3600) return 60;
  if (span <= day) return 300;
  if (span <= 7 * day) return 3600;
  return day;
}

Reply metrics(OpCall& c) {
  if (auto bad = OnlyArgs(c.args, {"name", "since", "utc_offset"})) return std::unexpected(*bad);
  auto vm = CallVM(c);
  if (!vm) return std::unexpected(vm.error());
  auto offset = OptInt(c.args, "utc_offset");
  if (!offset) return std::unexpected(offset.error());
  if (!*offset) return std::unexpected(Error::invalid("missing argument: utc_offset"));
  // The offset is only checked; the rows go out as seeded whatever it is.
  if (**offset < -14 * 60 || **offset > 14 * 60)
    return std::unexpected(Error::invalid(fmt::format("utc_offset is -840 to 840 minutes, not {}", **offset)));
  auto since = OptInt(c.args, "since");
  if (!since) return std::unexpected(since.error());
  std::int64_t now = VMNowMs(c.model) / 1000;
  std::int64_t from = since->value_or(now - 3600);
  // A minute of slack for the caller's clock.
  if (now - from < 1 || now - from > 31 * day + 60)
    return std::unexpected(Error::invalid("since is 1 minute to 31 days back"));
  const VMData* data = FindVMData(c.model, (*vm)->tenant, (*vm)->name);
  // The seeded rows are neither filtered by since nor spaced by step, so a seed document has to
  // hold rows that suit the queries made on it.
  return Map{{"llm", data ? data->llm.list() : List{}},
             {"name", (*vm)->name},
             {"rows", data ? data->rows.list() : List{}},
             {"since", from},
             {"step", stepFor(now - from)},
             {"until", now}};
}

std::expected<std::vector<std::string>, std::string> seedLines(const Value& v) {
  std::vector<std::string> out;
  if (v.isNull()) return out;
  if (!v.isList()) return std::unexpected("vm_data: console must be a list of texts");
  for (const Value& l : v.list()) {
    if (!l.isText()) return std::unexpected("vm_data: console must be a list of texts");
    out.push_back(l.text());
  }
  return out;
}

}  // namespace

// The pointer goes into m.vmData and lasts until an entry is added; exec, logs and metrics use it
// within one call.
const VMData* FindVMData(const Model& m, std::string_view tenant, std::string_view vm) {
  auto it = std::find_if(m.vmData.begin(), m.vmData.end(),
                         [&](const VMData& d) { return d.tenant == tenant && d.vm == vm; });
  return it == m.vmData.end() ? nullptr : &*it;
}

std::expected<void, std::string> SeedVMData(Model& m, const Value& doc) {
  const Value& entries = doc["vm_data"];
  if (entries.isNull()) return {};
  if (!entries.isList()) return std::unexpected("seed: vm_data must be a list");
  for (const Value& e : entries.list()) {
    if (!e.isMap()) return std::unexpected("vm_data: expected an object");
    if (auto bad = OnlyArgs(e.map(), {"console", "files", "llm", "rows", "tenant", "vm"}))
      return std::unexpected("vm_data: " + bad->Message);
    VMData d;
    auto tenant = ArgText(e.map(), "tenant");
    auto vm = ArgText(e.map(), "vm");
    if (!tenant || !vm) return std::unexpected("vm_data: tenant and vm are texts");
    // The tenant has to be in the model before its data; the VM itself is not looked up, so its
    // data may be seeded ahead of it.
    if (!m.tenant(*tenant)) return std::unexpected(fmt::format("vm_data {}: no tenant {}", *vm, *tenant));
    // One entry per tenant and VM name, since FindVMData would never reach a second.
    if (FindVMData(m, *tenant, *vm)) return std::unexpected(fmt::format("vm_data {} in {} twice", *vm, *tenant));
    d.tenant = *tenant;
    d.vm = *vm;
    auto console = seedLines(e["console"]);
    if (!console) return std::unexpected(console.error());
    d.console = std::move(*console);
    if (!e["files"].isNull() && !e["files"].isMap()) return std::unexpected("vm_data: files maps paths to texts");
    for (const auto& [path, content] : e["files"].map()) {
      if (!content.isText()) return std::unexpected("vm_data: files maps paths to texts");
      d.files[path] = content.text();
    }
    for (const char* key : {"rows", "llm"})
      if (!e[key].isNull() && !e[key].isList()) return std::unexpected(fmt::format("vm_data: {} must be a list", key));
    d.rows = e["rows"];
    d.llm = e["llm"];
    // Entries go in one by one, so those ahead of a refused one are in the model when the error
    // returns.
    m.vmData.push_back(std::move(d));
  }
  return {};
}

void AddExecOps(OpTable& t) {
  t["exec"] = exec;
  t["logs"] = logs;
  t["metrics"] = metrics;
}

}  // namespace gorva::sim
