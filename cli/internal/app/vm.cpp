/*
 * Builds the command tree of the vm noun and runs the verbs parsed from it. The verb builders at
 * the top give each argument its help, choices and checks, and vmTree joins them. After parsing,
 * runner::vm picks a handler by the verb. The handlers here copy the parsed values into a Map,
 * send it with Call and print the answer; on an error they return before they print a result.
 * create and cp share newVM, which polls until the VM has settled. vmForSSH serves commands that
 * need an SSH host rather than a printed record.
 */
#include "vm.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/printf.h>

#include "common/env.hpp"
#include "common/render.hpp"
#include "common/text.hpp"
#include "exec.hpp"
#include "metrics.hpp"
#include "runner.hpp"
#include "tree.hpp"

namespace gorva::app {

using argv::Arg;
using argv::Command;
using common::Str;
using common::Truthy;
using std::chrono::steady_clock;

namespace {

// Goes into the help text of newName.
constexpr int nameMax = 31;
// Matches the 4096 MiB of the mid row. The help of --desktop names mid literally, so a change here
// or in the size table has to keep the two in step.
constexpr int desktopMinGB = 4;
// The longest wait in newVM. It is counted from the first answer, so the time that the create or
// cp call itself takes is not part of it.
constexpr std::chrono::seconds comingUpLimit{300};
constexpr std::chrono::milliseconds pollEvery{500};

// Keeps the order of agentTable, so the help of --agent and the error for an unknown agent show
// the same list.
std::string agentList() {
  std::string s;
  for (std::string_view id : agentTable) {
    if (!s.empty()) s += ", ";
    s += id;
  }
  return s;
}

// Copies the names into strings because the choices of an argument are a vector of strings. The
// table's order is the order that a wrong choice is answered with.
std::vector<std::string> sizeNames() {
  std::vector<std::string> names;
  for (const SizeRow& row : sizeTable) names.emplace_back(row.name);
  return names;
}

// The match is exact, with upper and lower case kept apart: Claude is refused. An empty piece
// matches no agent, so it is refused too and shown as ''.
std::expected<void, std::string> checkAgentID(std::string_view piece) {
  for (std::string_view id : agentTable)
    if (piece == id) return {};
  return std::unexpected(fmt::sprintf("unknown agent %s. The agents are %s", common::Repr(piece), agentList()));
}

// Turns one value of --agent into several. For "claude, codex" the first comma is at 6, which
// gives claude; the search goes on from 7, finds no comma, and the trimmed rest gives codex. The
// first unknown piece ends the check with its error. Duplicates stay in the list; create drops
// them.
std::expected<std::vector<std::string>, std::string> checkAgentIDs(const std::string& value) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = value.find(',', start);
    std::string_view piece = common::TrimSpace(
        std::string_view(value).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (auto ok = checkAgentID(piece); !ok) return std::unexpected(ok.error());
    ids.emplace_back(piece);
    if (comma == std::string::npos) return ids;
    // After a trailing comma, start equals the length of the value. substr allows that and gives
    // an empty piece, so "claude," ends in an error and not in a silent success.
    start = comma + 1;
  }
}

// Metavar changes the shown word alone. The value is still stored under "name", which is the key
// that runner::vm and the handlers read.
Arg vmName() {
  Arg a = positional("name", "the VM's name, from gorva vm ls");
  a.Metavar = "vm";
  return a;
}

// Shared by create and cp, so both describe the same rule for a name.
Arg newName() {
  return positional("name", fmt::sprintf("the new VM's name: a-z, 0-9 and single hyphens, starting with a letter, at "
                                         "most %d characters. It is in the VM's SSH name and in the URLs of its "
                                         "public ports",
                                         nameMax));
}

// With 5 GB per GB, 3G of memory means a disk of 15 GB. The rows of the size table have the same
// ratio, for example 8192 MiB with 40 GB. The tail lets create and resize each say what the option
// replaces.
std::string memoryHelp(const char* tail) {
  return fmt::sprintf("custom memory, for example 3G or 2560M. The disk is %d GB per GB of memory", diskPerMemory) +
         tail;
}

// The check runs while the words are parsed, so a value such as "two" is a usage error before a
// handler starts. Handlers then read the number with intOf.
Arg cpus(const std::string& help) {
  Arg a = option("--cpus", help);
  a.Check = checkInt;
  return a;
}

// The tail carries the default, which differs by verb: auto for create, the source VM's policy for
// cp, and no text for set, where an option left out is not sent.
Arg sleepPolicy(const char* tail) {
  return choice("--sleep",
                std::string("when the VM sleeps. auto: when it is quiet; never: it stays on, and restarts after a "
                            "reboot or a crash. With both, gorva vm sleep and gorva vm wake work at once") +
                    tail,
                {"auto", "never"});
}

Arg idle(const char* tail) {
  return option("--idle", std::string("the quiet time before the VM sleeps, for example 15m or 2h") + tail);
}

Arg deleteIn(const char* tail) {
  return option("--delete-in", std::string("delete the VM in this time from now, as gorva vm rm does: for example "
                                           "30m, 2h or 7d, from 1m to 365d. never: no delete time. A new time "
                                           "replaces the one before") +
                                   tail);
}

// Shared by create, which adds its default, and by the hidden --role of set.
const char* roleHelp =
    "the VM's role in its tenant. contributor: the gorva commands, SSH to the other VMs of the tenant and their "
    "shared ports, from the VM. none: no access, so no gorva commands and no connections to other VMs. SSH into "
    "the VM, its shared ports and the internet work with both. gorva access grant and revoke change it later";

Command createVerb() {
  Arg agents = option("--agent", fmt::sprintf("an AI agent or a coding agent to put in the VM: %s. Give several with "
                                              "commas (--agent claude,codex) or with one --agent for each",
                                              agentList()));
  // The flag is --agent, but the values are stored as "agents". create and fromSnapshotArgs look
  // them up by that key, and fromSnapshotArgs has to turn it back into the flag for its message.
  agents.Dest = "agents";
  agents.Metavar = "AGENT";
  // Values of repeated flags add up in one list, so "--agent claude,codex --agent pi" gives three
  // agents.
  agents.Repeat = true;
  agents.Check = checkAgentIDs;
  // The options that this help rules out are refused in fromSnapshotArgs. The two lists have to
  // agree.
  Arg from = option("--from",
                    "a snapshot's name, from gorva snapshot ls. The new VM gets the snapshot's disk, size, image, "
                    "agents and desktop, on any box with room, and boots with new SSH host keys. Do not give --size, "
                    "--cpus, --memory, --image, --agent or --desktop with it");
  from.Metavar = "SNAPSHOT";
  return verb(
      "create", "create and boot a VM",
      {
          newName(),
          choice("--size", fmt::sprintf("the size: %s (default %s)", SizeHelp(), "small"), sizeNames()),
          cpus("custom vCPUs: 1 or an even number. It replaces the vCPUs of the size"),
          option("--memory", memoryHelp(". It replaces the memory of the size")),
          option("--image", "image release, e.g. 2026.10.27.1 (default: the current release)"),
          sleepPolicy(" (default auto)"),
          idle(" (default 15m)"),
          deleteIn(" (default never)"),
          agents,
          flag("--desktop", fmt::sprintf("browser use and computer use for the agents: a screen and a shared "
                                         "browser. Needs an agent and %d GB of memory or more (size %s or bigger)",
                                         desktopMinGB, "mid")),
          choice("--role", std::string(roleHelp) + " (default contributor)", {"contributor", "none"}),
          from,
      });
}

Command setVerb() {
  Arg role = choice("--role", roleHelp, {"contributor", "none"});
  // Hidden takes the option out of the help, but it still parses. settings still sends the role,
  // after it has named the gorva access command to use.
  role.Hidden = true;
  return verb("set", "change sleep policy, if crons and chat messages wake the VM, its backups and its delete time",
              {
                  vmName(),
                  sleepPolicy(""),
                  idle(""),
                  choice("--wake-on-cron",
                         "on (the default): after each sleep, the VM wakes 2 minutes before its next cron job. off: "
                         "it does not. On for a sleeping VM starts at its next sleep",
                         {"on", "off"}),
                  choice("--wake-on-chat", "on or off: wake the VM when a chat message comes (default on)",
                         {"on", "off"}),
                  role,
                  choice("--backup",
                         "on (the default): each night, Gorva backs up the VM if its disk changed. off: no new "
                         "backups, and the old backups go 7 days after they were taken",
                         {"on", "off"}),
                  choice("--after-delete",
                         "what happens to the VM's backups when you delete the VM. keep-7d (the default): they stay "
                         "7 days, then Gorva erases them. erase: Gorva erases them within a few minutes. After an "
                         "erase, the storage keeps the deleted data 7 more days, then deletes it",
                         {"keep-7d", "erase"}),
                  deleteIn(""),
              });
}

Command usageVerb() {
  return verb("usage",
              "awake and asleep hours, RAM GB-hours and cost per VM, and the billed data, time and cost per snapshot",
              {
                  choice("--range", "the time: this week (from Monday), this month, or all (default)",
                         {"week", "month", "all"}),
                  option("--vm", "only the VMs with this name, deleted ones too, and their snapshots"),
                  flag("--days", "also the cost of each day, on this computer's clock"),
              });
}

// The two states that keep newVM waiting. Any other state ends the wait, also "failed" and one
// that this client does not know, so a new state in the service cannot hold the command until the
// deadline.
bool comingUp(const std::string& state) { return state == "creating" || state == "booting"; }

// Gives the callers a map to look fields up in, whatever the service answered. An answer such as a
// list becomes an empty map, and its fields then print as None.
Value asRecord(Value v) { return v.isMap() ? std::move(v) : Value(Map{}); }

// Follows a new VM until it has left the coming-up states. The deadline runs on the run's clock,
// so a test's fake clock reaches it without waiting.
std::expected<Value, Failure> newVM(runner& r, std::string_view op, const Map& args) {
  auto answer = r.Call(op, args);
  if (!answer) return std::unexpected(answer.error());
  Value vm = asRecord(std::move(*answer));
  // The name comes from the answer and not from args, because the service may change it: a create
  // of Web1 can answer web1, and the polls must ask for that one. It is a copy, since vm is
  // replaced in the loop.
  std::string name = Str(vm["name"]);
  auto deadline = r.Now() + comingUpLimit;
  while (true) {
    std::string state = Str(vm["state"]);
    // The state is looked at before the deadline, so a VM that is ready at the last poll still
    // counts as a success, however late that poll came.
    if (!comingUp(state)) break;
    // The comparison is strict: a poll that lands on the limit exactly is followed by one more
    // sleep and one more poll.
    if (r.Now() > deadline)
      return std::unexpected(CliError{fmt::sprintf("%s is still %s after %ds; see: gorva vm logs %s", name, state,
                                                   comingUpLimit.count(), name)});
    // Sleeping before the call means that the first answer is not asked for again at once. A VM
    // that has already settled in it costs no sleep and no info call.
    r.Sleep(pollEvery);
    auto next = r.Call("info", {{"name", name}});
    // One failed poll ends the wait with its error; there is no second try. The VM may exist by
    // then, and the command has printed nothing about it.
    if (!next) return std::unexpected(next.error());
    vm = asRecord(std::move(*next));
  }
  // Stands after the loop, so it covers a VM that failed in the first answer as well as one that
  // failed during the polls. Without a last_error the reason prints as None.
  if (Str(vm["state"]) == "failed")
    return std::unexpected(
        CliError{fmt::sprintf("%s: %s. Remove it with: gorva vm rm %s", name, Str(vm["last_error"]), name)});
  return vm;
}

// A VM from a snapshot takes these from the snapshot; the first one given is refused.
std::expected<void, Failure> fromSnapshotArgs(const argv::Result& p, Map& args) {
  // This order decides which option the message names, not the order of the words: with both
  // --desktop and --cpus given, --cpus is named.
  for (const char* d : {"size", "cpus", "memory", "image", "agents", "desktop"}) {
    if (!p.WasGiven(d)) continue;
    // The keys are the names that values are stored under. They equal the flag without its dashes,
    // apart from agents, whose flag is --agent.
    std::string flag = std::string_view(d) == "agents" ? "--agent" : std::string("--") + d;
    return std::unexpected(CliError{fmt::sprintf(
        "%s: a VM from a snapshot gets its size, image, agents and desktop from the snapshot. Do not give %s with "
        "--from",
        flag, flag)});
  }
  args["from_snapshot"] = p.Str("from");
  return {};
}

// Sends what the user gave and leaves the other options out, so the client fills in no defaults.
// WasGiven also holds for an empty value: "--image=" sends an empty image.
Outcome create(runner& r) {
  const argv::Result& p = r.Parsed;
  Map args;
  for (const char* d : {"name", "size", "memory", "image", "sleep", "idle", "role", "delete_in"})
    if (p.WasGiven(d)) args[d] = p.Str(d);
  bool fromSnapshot = p.WasGiven("from");
  // Runs before the call, so a refused option leaves the service untouched.
  if (fromSnapshot)
    if (auto ok = fromSnapshotArgs(p, args); !ok) return fail(ok.error());
  if (p.WasGiven("cpus")) args["cpus"] = r.intOf("cpus");
  if (p.WasGiven("desktop")) args["desktop"] = true;
  // Drops duplicates and keeps the first place of each agent: claude, codex, claude, pi becomes
  // claude, codex, pi.
  if (auto it = p.Values.find("agents"); it != p.Values.end() && !it->second.empty()) {
    List agents;
    for (const std::string& id : it->second)
      if (std::find(agents.begin(), agents.end(), Value(id)) == agents.end()) agents.emplace_back(id);
    args["agents"] = std::move(agents);
  }
  // The printed time is real time and includes the polls. The deadline in newVM uses r.Now()
  // instead, so a test with a fake clock waits there but still prints 0.0s.
  auto start = steady_clock::now();
  auto vm = newVM(r, "create", args);
  if (!vm) return fail(vm.error());
  std::string note = fromSnapshot ? fmt::sprintf("created from snapshot %s in %.1fs", p.Str("from"), seconds(start))
                                  : fmt::sprintf("created in %.1fs", seconds(start));
  r.printVM(*vm, note);
  r.out(fmt::sprintf("\n  connect   ssh %s\n", Str((*vm)["ssh"])));
  // Reached on success alone, after the output. The same call ends cp, rename and rm, the other
  // handlers here that add, change or remove a VM's name.
  r.nameVMs(nullptr);
  return {};
}

Outcome copy(runner& r) {
  const argv::Result& p = r.Parsed;
  // Goes to the error stream before the work starts, so the user sees it even when the copy fails,
  // and the normal output holds the record alone.
  r.err("vm cp is deprecated: use gorva snapshot create <source> <snapshot>, then gorva vm create <name> --from "
        "<snapshot>\n");
  Map args;
  for (const char* d : {"source", "name", "sleep", "idle"})
    if (p.WasGiven(d)) args[d] = p.Str(d);
  auto start = steady_clock::now();
  auto vm = newVM(r, "cp", args);
  if (!vm) return fail(vm.error());
  r.printVM(*vm, fmt::sprintf("copied from %s in %.1fs", p.Str("source"), seconds(start)));
  r.nameVMs(nullptr);
  return {};
}

Outcome rename(runner& r, const std::string& name) {
  auto answer = r.Call("rename", {{"name", name}, {"new_name", r.Parsed.Str("new_name")}});
  if (!answer) return fail(answer.error());
  Value vm = asRecord(std::move(*answer));
  r.printVM(vm, "renamed from " + name);
  // The hints use the name from the answer, since the name that was typed no longer finds the VM.
  std::string now = Str(vm["name"]);
  r.out(fmt::sprintf("\n  The old SSH name and the old URLs of its public ports stop working (gorva port ls %s shows "
                     "the new URLs). The host name in the VM changes in a few seconds, or at the wake of a sleeping "
                     "VM. A VM from an older image gets it after gorva vm update %s, or at its next boot.\n",
                     now, now));
  r.nameVMs(nullptr);
  return {};
}

// The backup policy that applies once the VM is gone; empty when no backups are concerned.
// Asked before the delete, while the VM still exists; no error of it reaches the user.
std::string backupsAfterDelete(runner& r, const std::string& name) {
  // Each doubt gives an empty string, which means no note. An info that fails, or a policy that is
  // missing or not a text, ends it before the second call. The backups count when the listing has
  // a true "enabled" and at least one entry.
  auto vm = r.Call("info", {{"name", name}});
  if (!vm) return "";
  std::string policy = (*vm)["after_delete"].text();
  if (policy.empty()) return "";
  auto listing = r.Call("backups", {{"name", name}});
  if (!listing || !Truthy((*listing)["enabled"]) || (*listing)["backups"].list().empty()) return "";
  return policy;
}

Outcome remove(runner& r, const std::string& name) {
  // Comes before the first call, so without --yes nothing is asked or deleted.
  if (!r.Parsed.Has("yes"))
    return fail(CliError{fmt::sprintf("this deletes %s and its disk for good; repeat with --yes", name)});
  // Has to stay before the rm call, because info and backups look the VM up by its name.
  std::string policy = backupsAfterDelete(r, name);
  auto answer = r.Call("rm", {{"name", name}});
  if (!answer) return fail(answer.error());
  r.out(fmt::sprintf("%s: deleted\n", name));
  // A policy that is neither of these two gives no note, so the text promises nothing about a
  // policy that the client does not know.
  if (policy == "erase")
    r.out("Gorva erases its backups within a few minutes. The storage deletes the last copies within 7 days.\n");
  else if (policy == "keep-7d")
    r.out("Its backups stay 7 days, then Gorva erases them. The storage deletes the last copies 7 days after that.\n");
  r.nameVMs(nullptr);
  return {};
}

Outcome resize(runner& r) {
  const argv::Result& p = r.Parsed;
  Map args;
  for (const char* d : {"name", "size", "memory"})
    if (p.WasGiven(d)) args[d] = p.Str(d);
  if (p.WasGiven("cpus")) args["cpus"] = r.intOf("cpus");
  // Sent as true or false each time, unlike the other options, which are left out when not given.
  args["restart"] = p.WasGiven("restart");
  auto answer = r.Call("resize", args);
  if (!answer) return fail(answer.error());
  r.printVM(asRecord(std::move(*answer)), "resized");
  return {};
}

// Tests for a value that is not empty, where create uses WasGiven. So "--idle ''" sends no idle at
// all and does not send an empty text.
Outcome settings(runner& r, const std::string& name) {
  const argv::Result& p = r.Parsed;
  std::string tenant = p.Str("tenant");
  // Carries the tenant into the suggested command, so that a copy of it works on the same tenant.
  std::string suffix = tenant.empty() ? "" : " --tenant " + tenant;
  std::string role = p.Str("role");
  // Both hints are a side note on the error stream: the set call below still runs and still sends
  // the role.
  if (role == "none") r.err(fmt::sprintf("use: gorva %s\n", "access revoke vm " + name + suffix));
  if (role == "contributor")
    r.err(fmt::sprintf("use: gorva %s\n", "access grant vm " + name + " --role contributor" + suffix));
  Map args;
  for (const char* d : {"name", "sleep", "idle", "after_delete", "role", "delete_in"})
    if (std::string v = p.Str(d); !v.empty()) args[d] = v;
  // These are sent as booleans: on gives true and off gives false. An option that is left out
  // gives an empty text and is not sent, so "off" and "not given" stay apart.
  for (const char* d : {"wake_on_cron", "wake_on_chat", "backup"})
    if (std::string v = p.Str(d); !v.empty()) args[d] = v == "on";
  auto answer = r.Call("set", args);
  if (!answer) return fail(answer.error());
  r.printVM(asRecord(std::move(*answer)), "");
  return {};
}

// The verb is also the name of the op. It prints one line, not the full record, for example "web1:
// awake in 0.00s  (ssh, 812 ms on the host)". The part in brackets needs a woke_by that is neither
// missing nor empty.
Outcome sleepOrWake(runner& r, const std::string& verb, const std::string& name) {
  auto start = steady_clock::now();
  auto answer = r.Call(verb, {{"name", name}});
  if (!answer) return fail(answer.error());
  const Value& vm = *answer;
  std::string wake =
      Truthy(vm["woke_by"]) ? fmt::sprintf("  (%s, %s ms on the host)", Str(vm["woke_by"]), Str(vm["wake_ms"])) : "";
  r.out(fmt::sprintf("%s: %s in %.2fs%s\n", Str(vm["name"]), Str(vm["state"]), seconds(start), wake));
  return {};
}

// Prints the state of the answer and does not poll, so the VM may still show as booting. The time
// covers the call alone.
Outcome restart(runner& r, const std::string& name) {
  auto start = steady_clock::now();
  auto answer = r.Call("restart", {{"name", name}});
  if (!answer) return fail(answer.error());
  r.printVM(asRecord(std::move(*answer)), fmt::sprintf("restarted in %.1fs", seconds(start)));
  return {};
}

// Verbs whose handlers are not in this build yet answer as the entry does for a noun without one.
Outcome notYet() { return fail(CliError{fmt::sprintf("gorva %s is not a command that gorva-gw answers", "vm")}); }

}  // namespace

std::string SizeHelp() {
  std::string s;
  for (const SizeRow& row : sizeTable) {
    // Whole division by 1024: 2048 MiB prints as 2G. A row that is not a full number of GB would
    // be cut down in this text.
    if (!s.empty()) s += ", ";
    s += fmt::sprintf("%s %dcpu/%dG/%dG disk", row.name, row.vcpus, row.memMiB / 1024, row.diskGB);
  }
  return s;
}

// The order of the verbs is the order in the help. An empty help text, as cp has, keeps a verb out
// of that list while it still parses. The lambda runs when the tree is expanded, after this
// function has returned, so it holds its own copy of tag.
Command vmTree() {
  Arg tag = option("--tag", "only the VMs with this tag, from gorva tag ls");
  return withTenant(noun(
      "vm", "your VMs: create, rename, list, sleep, wake, restart, resize, delete",
      VerbsFunc([=] { return std::vector<argv::Command>{
          createVerb(),
          verb("cp", "",
               {positional("source", "the VM to copy, from gorva vm ls"), newName(),
                sleepPolicy(" (default: the sleep policy of the source VM)"),
                idle(" (default: the quiet time of the source VM)")}),
          verb("rename",
               "give a VM a new name. Its SSH name and the URLs of its shared ports change too, and the old ones "
               "stop working",
               {vmName(), positional("new_name", "the new name, by the rule of a new VM's name")}),
          verb("ls", "list your VMs: the VMs of all your tenants",
               {option("--tenant", "only the VMs of this tenant"), tag}),
          verb("info", "show one VM", {vmName()}),
          verb("crons",
               "list the crons in a VM (cron and the schedulers of its agents) and its next wake. The box asks an "
               "awake VM now. A sleeping VM does not wake: the list is the one of its last sleep",
               {vmName()}),
          verb("sleep", "put a VM to sleep now", {vmName()}),
          verb("wake", "wake a VM", {vmName()}),
          verb("update",
               "update Gorva's own tools in a VM (the terminal server, gorva-wake) and its gorva CLI to the build of "
               "main, over ssh. The files in the VM and its running programs stay",
               {vmName()}),
          verb("restart",
               "restart a VM: a clean shutdown, then a boot from its disk. Its running programs stop, and its files "
               "stay",
               {vmName()}),
          verb("rm", "delete a VM and its disk",
               {vmName(), flag("--yes", "confirm the delete. Without --yes, nothing is deleted")}),
          verb("resize", "change size: the VM restarts, and its disk follows the new memory",
               {vmName(), choice("--size", "the new size: " + SizeHelp(), sizeNames()),
                cpus("custom vCPUs: 1 or an even number. Only the vCPUs change"),
                option("--memory", memoryHelp(". Only the memory and the disk change")),
                flag("--restart", "allow restarting a running or sleeping VM")}),
          setVerb(),
          execVerb(),
          logsVerb(),
          metricsVerb(),
          usageVerb(),
      }; })));
}

// Needs a path of at least two words, the noun and then the verb, as the parser gives for a vm
// command. create, cp and resize take no name here because they copy it from Parsed with their
// other options.
Outcome runner::vm() {
  const std::string& verb = Parsed.Path[1];
  std::string name = Parsed.Str("name");
  if (verb == "create") return create(*this);
  if (verb == "cp") return copy(*this);
  if (verb == "rename") return rename(*this, name);
  if (verb == "ls") return vmLs();
  if (verb == "info") return vmInfo();
  if (verb == "crons") return vmCrons();
  if (verb == "sleep" || verb == "wake") return sleepOrWake(*this, verb, name);
  if (verb == "restart") return restart(*this, name);
  if (verb == "rm") return remove(*this, name);
  if (verb == "resize") return resize(*this);
  if (verb == "set") return settings(*this, name);
  if (verb == "exec") return vmExec();
  if (verb == "logs") return vmLogs();
  if (verb == "metrics") return vmMetrics();
  return notYet();  // update, usage
}

// Looks the VM up for a command that will run ssh, and gives back its record only with a host that
// ssh can take. With GORVA_GW_KEY set it refuses before the lookup, and names the noun that the
// user typed.
std::expected<Value, Failure> runner::vmForSSH() {
  if (!common::GetenvOr("GORVA_GW_KEY").empty())
    return std::unexpected(
        CliError{fmt::sprintf("gorva %s uses ssh to the VM: run it on your computer", Parsed.Path.front())});
  std::string name = Parsed.Str("name");
  auto answer = Call("info", {{"name", name}});
  if (!answer) return std::unexpected(answer.error());
  Value vm = asRecord(std::move(*answer));
  // The host goes on ssh's command line: nothing that ssh could read as an option, nor an empty word.
  const std::string& host = vm["ssh"].text();
  // A missing host, or one that is not a text, reads as empty here and is refused as well. A host
  // such as "-oProxyCommand=x" would be an option to ssh, not a place to connect to. The message
  // shows the value quoted, so an empty one is visible.
  if (host.empty() || host.front() == '-')
    return std::unexpected(Error::error(fmt::sprintf(
        "the service gave the VM %s no SSH host name that ssh can use: %s; see: gorva vm info %s", name,
        common::Repr(Str(vm["ssh"])), name)));
  return vm;
}

}  // namespace gorva::app
