// The vm ops: create, copy, rename, delete, resize, settings, sleep, wake, restart, and the
// listing, details, crons and backup listing.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "ops.hpp"
#include "snapshots.hpp"
#include "vms.hpp"

namespace gorva::sim {

using common::Error;
using common::List;
using common::Map;
using common::Value;

namespace {

struct Size {
  std::string_view name;
  int vcpus, memMiB, diskGB;
};
// Disks are 5 GB for each GB of memory, the same ratio applySize uses for a memory given by
// itself, so small and 2G come out alike.
constexpr std::array<Size, 4> sizes{{{"small", 1, 2048, 10}, {"mid", 2, 4096, 20}, {"large", 4, 8192, 40}, {"xl", 4, 16384, 80}}};
constexpr std::array<std::string_view, 7> agentIDs{"claude", "codex", "opencode", "pi", "kiro", "openclaw", "hermes"};

Error invalid(std::string msg) { return Error::invalid(std::move(msg)); }

// An optional boolean argument: absent gives nullopt, another type is refused.
std::expected<std::optional<bool>, Error> optBool(const Map& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (!it->second.isBool()) return std::unexpected(invalid(fmt::format("the argument {} must be true or false", key)));
  return it->second == Value(true);
}

std::optional<Error> checkName(std::string_view n) {
  if (ValidName(n)) return std::nullopt;
  return invalid(fmt::format(
      "a VM name is a-z, 0-9 and single hyphens, starting with a letter, at most 31 characters, not {}", n));
}

// "15m", "2h", "7d" as minutes; nullopt for anything else.
std::optional<std::int64_t> minutesOf(std::string_view s) {
  // A number and its unit need at least two characters, so "m" alone and the empty text stop here
  // and s.back() below has something to read.
  if (s.size() < 2) return std::nullopt;
  auto n = common::ParseInt64(s.substr(0, s.size() - 1));
  // The cap keeps the products small: at most 1000000 * 1440 = 1440000000 minutes. The callers
  // then set their own, tighter ranges.
  if (!n || *n <= 0 || *n > 1000000) return std::nullopt;
  switch (s.back()) {
    case 'm': return *n;
    case 'h': return *n * 60;
    case 'd': return *n * 1440;
    default: return std::nullopt;
  }
}

// Like the other apply functions, this leaves the VM as it is when the option is absent and
// returns an error when its value is refused.
std::optional<Error> applyIdle(VM& vm, const std::optional<std::string>& idle) {
  if (!idle) return std::nullopt;
  auto m = minutesOf(*idle);
  if (!m || *m < 5 || *m > 1440) return invalid(fmt::format("the quiet time is 5m to 24h, such as 15m, not {}", *idle));
  vm.idleMinutes = static_cast<int>(*m);
  return std::nullopt;
}

std::optional<Error> applyDeleteIn(const Model& model, VM& vm, const std::optional<std::string>& in) {
  if (!in) return std::nullopt;
  // never has to be tested before minutesOf, which would refuse it. It clears a time set earlier,
  // whereas an absent option keeps it.
  if (*in == "never") {
    vm.deleteAtMs.reset();
    return std::nullopt;
  }
  auto m = minutesOf(*in);
  if (!m || *m > 365 * 1440) return invalid(fmt::format("the delete time is 1m to 365d, or never, not {}", *in));
  // 2h is 120 minutes and so 7200000 ms from now. The time counts from this call, so giving the
  // same value again later moves the deletion back.
  vm.deleteAtMs = VMNowMs(model) + *m * 60000;
  return std::nullopt;
}

std::optional<Error> applySleep(VM& vm, const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  if (*s != "auto" && *s != "never") return invalid(fmt::format("the sleep policy is auto or never, not {}", *s));
  vm.sleepPolicy = *s;
  return std::nullopt;
}

std::optional<Error> applyRole(VM& vm, const std::optional<std::string>& r) {
  if (!r) return std::nullopt;
  if (*r != "contributor" && *r != "none") return invalid(fmt::format("the role is contributor or none, not {}", *r));
  vm.role = *r;
  return std::nullopt;
}

// The size, vCPUs and memory of a create or resize; the disk follows the memory.
std::optional<Error> applySize(VM& vm, const std::optional<std::string>& size, const std::optional<std::int64_t>& cpus,
                               const std::optional<std::string>& memory) {
  // The size is applied first and the other two override it: mid with 3G keeps 2 vCPUs but has
  // 3072 MiB and a 15 GB disk.
  if (size) {
    auto s = std::find_if(sizes.begin(), sizes.end(), [&](const Size& x) { return x.name == *size; });
    if (s == sizes.end()) return invalid(fmt::format("no size {}: small, mid, large or xl", *size));
    vm.vcpus = s->vcpus;
    vm.memMiB = s->memMiB;
    vm.diskGB = s->diskGB;
  }
  if (cpus) {
    if (*cpus < 1 || *cpus > 16 || (*cpus != 1 && *cpus % 2 != 0))
      return invalid(fmt::format("vCPUs are 1 or an even number up to 16, not {}", *cpus));
    vm.vcpus = static_cast<int>(*cpus);
  }
  if (memory) {
    std::string_view m = *memory;
    auto n = m.size() > 1 ? common::ParseInt64(m.substr(0, m.size() - 1)) : std::nullopt;
    // An unreadable number or another unit becomes 0, which the range check below then refuses. 3G
    // gives 3072 and 2560M gives 2560; a bare 2560 is read as 256 with the unit 0 and so falls
    // out.
    std::int64_t mib = !n ? 0 : m.back() == 'G' ? *n * 1024 : m.back() == 'M' ? *n : 0;
    if (mib < 512 || mib > 65536 || mib % 256 != 0)
      return invalid(fmt::format("memory is 512M to 64G in steps of 256M, such as 3G or 2560M, not {}", m));
    vm.memMiB = static_cast<int>(mib);
    // Five times the memory, rounded up to a whole GB: 2560 MiB is (12800 + 1023) / 1024 = 13 for
    // an exact 12.5.
    vm.diskGB = static_cast<int>((mib * 5 + 1023) / 1024);
  }
  return std::nullopt;
}

// Starts a new VM on its way up: creating, then booting (or failed, when a failure is armed).
void startVM(Model& m, VM& vm) {
  std::int64_t now = VMNowMs(m);
  vm.state = "creating";
  vm.stateSinceMs = now;
  vm.lastActiveMs = now;
  vm.lastActiveReason = "create";
  vm.events.push_back({now, "create", std::nullopt, vm.fromSnapshot.empty() ? "" : "from " + vm.fromSnapshot});
  // next and lastError both read the armed failure, so the clear has to follow them. It holds for
  // one VM: the one after it goes on to booting.
  vm.next = m.vmClock.failNext.empty() ? "booting" : "failed";
  vm.lastError = m.vmClock.failNext;
  m.vmClock.failNext.clear();
  vm.nextAtMs = now + m.vmClock.stepMs;
  vm.privateAddress = fmt::format("10.1.{}.{}", (m.vms.size() >> 8) & 255, m.vms.size() & 255);
}

// Declares var in the calling scope and returns on an error, so it takes two statements and must
// not be the body of an if without braces. var holds the expected: *var is the value, and **var
// the content of an optional argument.
#define TRY_OPT(var, expr)                              \
  auto var = (expr);                                    \
  if (!var) return std::unexpected(var.error())
#define REFUSE(expr)                                     \
  if (auto bad = (expr)) return std::unexpected(*bad)

Reply answer(OpCall& c, const VM& vm) { return VMRecord(c.model, vm, true); }

Reply create(OpCall& c) {
  REFUSE(OnlyArgs(c.args, {"agents", "cpus", "delete_in", "desktop", "from_snapshot", "idle", "image", "memory", "name",
                          "role", "size", "sleep"}));
  TRY_OPT(tenant, CallTenant(c));
  TRY_OPT(name, ArgText(c.args, "name"));
  REFUSE(checkName(*name));
  Settle(c.model);
  if (FindVM(c.model, *tenant, *name))
    return std::unexpected(Error{"conflict", fmt::format("the name {} is taken in {}", *name, *tenant)});
  TRY_OPT(size, OptText(c.args, "size"));
  TRY_OPT(cpus, OptInt(c.args, "cpus"));
  TRY_OPT(memory, OptText(c.args, "memory"));
  TRY_OPT(image, OptText(c.args, "image"));
  TRY_OPT(sleep, OptText(c.args, "sleep"));
  TRY_OPT(idle, OptText(c.args, "idle"));
  TRY_OPT(role, OptText(c.args, "role"));
  TRY_OPT(deleteIn, OptText(c.args, "delete_in"));
  TRY_OPT(desktop, optBool(c.args, "desktop"));
  TRY_OPT(from, OptText(c.args, "from_snapshot"));

  // The VM is built apart from the model, so a refusal further down leaves no half-made VM behind
  // and does not use up an armed failure.
  VM vm;
  vm.name = *name;
  vm.tenant = *tenant;
  vm.email = c.who.email;
  vm.image = image->value_or("2026.10.27.1");
  if (auto it = c.args.find("agents"); it != c.args.end()) {
    if (!it->second.isList()) return std::unexpected(invalid("the argument agents must be a list of agent IDs"));
    for (const Value& a : it->second.list()) {
      if (std::find(agentIDs.begin(), agentIDs.end(), a.text()) == agentIDs.end())
        return std::unexpected(invalid(fmt::format("unknown agent {}", common::Encode(a))));
      vm.agents.push_back(a.text());
    }
  }
  // Presence counts, not the value: desktop given as false is refused too. Past this check a VM
  // from a snapshot has no size arguments left, so applySize changes nothing in it.
  if (*from && (*size || *cpus || *memory || *image || !vm.agents.empty() || *desktop))
    return std::unexpected(invalid("a VM from a snapshot takes its size, image, agents and desktop from it"));
  if (*from) {
    const Snapshot* snap = FindSnapshot(c.model, *tenant, **from);
    if (!snap) return std::unexpected(Error{"not_found", fmt::format("no snapshot {} in {}", **from, *tenant)});
    if (snap->state != "ready")
      return std::unexpected(Error{"conflict", fmt::format("the snapshot {} is {}", **from, snap->state)});
    vm.vcpus = snap->vcpus;
    vm.memMiB = snap->memMiB;
    vm.diskGB = snap->diskGB;
    vm.fromSnapshot = **from;
  }
  REFUSE(applySize(vm, *size, *cpus, *memory));
  REFUSE(applySleep(vm, *sleep));
  REFUSE(applyIdle(vm, *idle));
  REFUSE(applyRole(vm, *role));
  REFUSE(applyDeleteIn(c.model, vm, *deleteIn));
  // This waits until applySize has set the memory: with an agent, a desktop passes with mid (4096
  // MiB) and is refused with small or with memory 3G.
  if (desktop->value_or(false)) {
    if (vm.agents.empty() || vm.memMiB < 4096)
      return std::unexpected(invalid("a desktop needs an agent and 4 GB of memory or more (size mid or bigger)"));
    vm.desktop = true;
  }
  startVM(c.model, vm);
  c.model.vms.push_back(std::move(vm));
  // Settle runs again with the new VM in the list, so that the answer gives the state it leaves.
  // The answer reads vms.back(), since vm has been moved from.
  Settle(c.model);
  return answer(c, c.model.vms.back());
}

Reply copy(OpCall& c) {
  REFUSE(OnlyArgs(c.args, {"idle", "name", "sleep", "source"}));
  TRY_OPT(tenant, CallTenant(c));
  TRY_OPT(source, ArgText(c.args, "source"));
  TRY_OPT(name, ArgText(c.args, "name"));
  REFUSE(checkName(*name));
  TRY_OPT(sleep, OptText(c.args, "sleep"));
  TRY_OPT(idle, OptText(c.args, "idle"));
  Settle(c.model);
  // from points into c.model.vms, and everything needed is copied out of it before push_back,
  // which may move the list elsewhere.
  const VM* from = FindVM(c.model, *tenant, *source);
  if (!from) return std::unexpected(Error{"not_found", fmt::format("no VM {} in {}", *source, *tenant)});
  if (FindVM(c.model, *tenant, *name))
    return std::unexpected(Error{"conflict", fmt::format("the name {} is taken in {}", *name, *tenant)});
  VM vm;
  vm.name = *name;
  vm.tenant = *tenant;
  vm.email = c.who.email;
  // Size, image, agents, desktop and the sleep settings carry over; the role, delete time, crons
  // and backup setting start from their defaults.
  for (auto field : {&VM::vcpus, &VM::memMiB, &VM::diskGB, &VM::idleMinutes}) vm.*field = from->*field;
  vm.image = from->image;
  vm.agents = from->agents;
  vm.desktop = from->desktop;
  vm.sleepPolicy = from->sleepPolicy;
  REFUSE(applySleep(vm, *sleep));
  REFUSE(applyIdle(vm, *idle));
  startVM(c.model, vm);
  c.model.vms.push_back(std::move(vm));
  Settle(c.model);
  return answer(c, c.model.vms.back());
}

Reply info(OpCall& c) {
  REFUSE(OnlyArgs(c.args, {"name"}));
  TRY_OPT(vm, CallVM(c));
  return answer(c, **vm);
}

Reply rename(OpCall& c) {
  REFUSE(OnlyArgs(c.args, {"name", "new_name"}));
  TRY_OPT(to, ArgText(c.args, "new_name"));
  REFUSE(checkName(*to));
  TRY_OPT(vm, CallVM(c));
  // A VM's own current name counts as taken, so renaming it to itself is a conflict. The event is
  // written before the name changes, because its text holds the old one.
  if (FindVM(c.model, (*vm)->tenant, *to))
    return std::unexpected(Error{"conflict", fmt::format("the name {} is taken in {}", *to, (*vm)->tenant)});
  (*vm)->events.push_back({VMNowMs(c.model), "rename", std::nullopt, "from " + (*vm)->name});
  (*vm)->name = *to;
  return answer(c, **vm);
}

Reply remove(OpCall& c) {
  REFUSE(OnlyArgs(c.args, {"name"}));
  TRY_OPT(vm, CallVM(c));
  // The pointer lies in the list's own storage, so subtracting data() gives the index to erase. It
  // must not be used after that.
  c.model.vms.erase(c.model.vms.begin() + (*vm - c.model.vms.data()));
  return Map{};
}

// A VM that is still coming up, or failed, cannot be put to sleep, woken or restarted.
std::optional<Error> upOrAsleep(const VM& vm, std::string_view what) {
  if (vm.state == "awake" || vm.state == "asleep") return std::nullopt;
  return Error{"conflict", fmt::format("{} is {}: {} works once it is up", vm.name, vm.state, what)};
}

void reboot(Model& m, VM& vm, const std::string& why) {
  // Drops the memory snapshot and goes through booting to awake, whether the VM was awake or
  // asleep. An armed failure is left alone here; it waits for the next create or cp.
  std::int64_t now = VMNowMs(m);
  vm.events.push_back({now, why, m.vmClock.stepMs, ""});
  vm.snapshot.clear();
  vm.snapAtMs = 0;
  vm.wokeBy.clear();
  vm.state = "booting";
  vm.stateSinceMs = now;
  vm.next = "awake";
  vm.nextAtMs = now + m.vmClock.stepMs;
  Settle(m);
}

Reply resize(OpCall& c) {
  REFUSE(OnlyArgs(c.args, {"cpus", "memory", "name", "restart", "size"}));
  TRY_OPT(size, OptText(c.args, "size"));
  TRY_OPT(cpus, OptInt(c.args, "cpus"));
  TRY_OPT(memory, OptText(c.args, "memory"));
  TRY_OPT(restart, optBool(c.args, "restart"));
  // restart is required, but false is accepted as a value and leads to the conflict below, which
  // tells the caller what state the VM is in.
  if (!*restart) return std::unexpected(invalid("missing argument: restart"));
  if (!*size && !*cpus && !*memory) return std::unexpected(invalid("give a size, vCPUs or memory"));
  TRY_OPT(vm, CallVM(c));
  VM& v = **vm;
  REFUSE(upOrAsleep(v, "a resize"));
  if (!**restart)
    return std::unexpected(Error{"conflict", fmt::format("{} is {}: a resize restarts it; add --restart", v.name, v.state)});
  REFUSE(applySize(v, *size, *cpus, *memory));
  reboot(c.model, v, "resize");
  return answer(c, v);
}

Reply settings(OpCall& c) {
  REFUSE(OnlyArgs(c.args, {"after_delete", "backup", "delete_in", "idle", "name", "role", "sleep", "wake_on_chat",
                          "wake_on_cron"}));
  TRY_OPT(sleep, OptText(c.args, "sleep"));
  TRY_OPT(idle, OptText(c.args, "idle"));
  TRY_OPT(role, OptText(c.args, "role"));
  TRY_OPT(deleteIn, OptText(c.args, "delete_in"));
  TRY_OPT(afterDelete, OptText(c.args, "after_delete"));
  TRY_OPT(cron, optBool(c.args, "wake_on_cron"));
  TRY_OPT(chat, optBool(c.args, "wake_on_chat"));
  TRY_OPT(backup, optBool(c.args, "backup"));
  TRY_OPT(vm, CallVM(c));
  // Changes apply to a copy, so that a refused one leaves the VM as it was.
  VM v = **vm;
  REFUSE(applySleep(v, *sleep));
  REFUSE(applyIdle(v, *idle));
  REFUSE(applyRole(v, *role));
  REFUSE(applyDeleteIn(c.model, v, *deleteIn));
  if (*afterDelete) {
    if (**afterDelete != "keep-7d" && **afterDelete != "erase")
      return std::unexpected(invalid(fmt::format("after delete is keep-7d or erase, not {}", **afterDelete)));
    v.afterDelete = **afterDelete;
  }
  // One star asks whether the argument was given, two stars read it, so an explicit false turns
  // the setting off and an absent one keeps it.
  if (*cron) v.wakeOnCron = **cron;
  if (*chat) v.wakeOnChat = **chat;
  if (*backup) v.backup = **backup;
  **vm = std::move(v);
  return answer(c, **vm);
}

Reply sleepVM(OpCall& c) {
  REFUSE(OnlyArgs(c.args, {"name"}));
  TRY_OPT(vm, CallVM(c));
  VM& v = **vm;
  REFUSE(upOrAsleep(v, "sleep"));
  if (v.state == "awake") {
    std::int64_t now = VMNowMs(c.model);
    v.events.push_back({now, "sleep", 40, "gorva vm sleep"});
    v.state = "asleep";
    v.stateSinceMs = now;
    // The sleep event is already counted, so a VM web with 3 earlier events gets mem-web-4.
    // Pushing the event later would change the number.
    v.snapshot = fmt::format("mem-{}-{}", v.name, v.events.size());
    v.snapAtMs = now;
    v.wokeBy.clear();
  }
  return answer(c, v);
}

Reply wake(OpCall& c) {
  REFUSE(OnlyArgs(c.args, {"name"}));
  TRY_OPT(vm, CallVM(c));
  VM& v = **vm;
  REFUSE(upOrAsleep(v, "a wake"));
  if (v.state == "asleep") {
    std::int64_t now = VMNowMs(c.model);
    // The duration depends only on the name's length, so it is the same from run to run: web gives
    // 180 + 37 * 3 = 291.
    v.wakeMs = 180 + 37 * static_cast<std::int64_t>(v.name.size());
    v.events.push_back({now, "wake", v.wakeMs, "gorva vm wake"});
    v.state = "awake";
    v.stateSinceMs = now;
    v.lastActiveMs = now;
    v.lastActiveReason = "wake";
    v.wokeBy = "cli";
  }
  return answer(c, v);
}

Reply restart(OpCall& c) {
  REFUSE(OnlyArgs(c.args, {"name"}));
  TRY_OPT(vm, CallVM(c));
  REFUSE(upOrAsleep(**vm, "a restart"));
  reboot(c.model, **vm, "restart");
  return answer(c, **vm);
}

Reply list(OpCall& c) {
  REFUSE(OnlyArgs(c.args, {}));
  // Empty means every tenant the caller sees. It is declared out here because the variable TRY_OPT
  // makes ends with its block.
  std::string only;
  if (!c.tenant.empty()) {
    TRY_OPT(tenant, CallTenant(c));
    only = *tenant;
  }
  Settle(c.model);
  List out;
  out.reserve(c.model.vms.size());
  for (const VM& vm : c.model.vms) {
    if (!only.empty() && vm.tenant != only) continue;
    const Tenant* t = c.model.tenant(vm.tenant);
    // A credential bound to a tenant sees that tenant's VMs; an account sees those of tenants it
    // is a member of. A VM whose tenant is not in the model is left out.
    bool sees = t && (c.who.tenant.empty() ? memberOf(*t, c.who.email) != nullptr : c.who.tenant == vm.tenant);
    if (sees) out.push_back(VMRecord(c.model, vm, false));
  }
  return out;
}

Reply crons(OpCall& c) {
  REFUSE(OnlyArgs(c.args, {"name"}));
  TRY_OPT(vm, CallVM(c));
  const VM& v = **vm;
  bool live = v.state == "awake";
  List entries;
  for (const VMCron& cr : v.crons)
    entries.push_back(Map{{"next_at", cr.nextAtMs ? Value(static_cast<double>(*cr.nextAtMs) / 1000) : Value()},
                          {"schedule", cr.schedule},
                          {"source", cr.source}});
  // An awake VM is read as of now, another one as of its memory snapshot; with snapAtMs 0, as
  // reboot leaves it, the value is null.
  Value asOf = live ? Value(static_cast<double>(VMNowMs(c.model)) / 1000)
               : v.snapAtMs ? Value(static_cast<double>(v.snapAtMs) / 1000)
                            : Value();
  Map out{{"as_of", asOf}, {"crons", std::move(entries)}, {"live", live}, {"state", v.state}, {"truncated", false}};
  // next_wake is taken from the same record that info answers with, so the two ops agree; it is
  // copied because the record is a temporary.
  if (Value next = VMRecord(c.model, v, true)["next_wake"]; !next.isNull()) out["next_wake"] = next;
  return out;
}

Reply backups(OpCall& c) {
  REFUSE(OnlyArgs(c.args, {"name"}));
  TRY_OPT(vm, CallVM(c));
  const VM& v = **vm;
  List list;
  // IDs run down to 1 as the index goes up: three backups get 3, 2, 1. Each reports the same 1 <<
  // 28 = 268435456 added bytes.
  for (std::size_t i = 0; i < v.backupsMs.size(); ++i)
    list.push_back(Map{{"added_bytes", std::int64_t{1} << 28},
                       {"id", static_cast<std::int64_t>(v.backupsMs.size() - i)},
                       {"kind", "nightly"},
                       {"taken_at", static_cast<double>(v.backupsMs[i]) / 1000}});
  return Map{{"archived", false}, {"backup", v.backup}, {"backups", std::move(list)}, {"enabled", true},
             {"jobs", List{}}, {"name", v.name}};
}

}  // namespace

// The key is the op's name in a call and can differ from the function's: remove answers rm and
// sleepVM answers sleep. Assigning to a key already there would replace that op without notice.
void AddVMOps(OpTable& t) {
  t["create"] = create;
  t["cp"] = copy;
  t["info"] = info;
  t["rename"] = rename;
  t["rm"] = remove;
  t["resize"] = resize;
  t["set"] = settings;
  t["sleep"] = sleepVM;
  t["wake"] = wake;
  t["restart"] = restart;
  t["ls"] = list;
  t["crons"] = crons;
  t["backups"] = backups;
}

}  // namespace gorva::sim
