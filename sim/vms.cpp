/*
 * Keeps the sim's VMs in the Model's list and moves them on lazily: no timer runs here, and a due
 * change of state happens when Settle is called. SeedVMs applies the clock settings first and then
 * fills the list, so new entries follow the new clock. CallVM resolves the tenant, settles and
 * looks the VM up; VMRecord turns a VM into an answer. Times are kept in milliseconds and answered
 * in seconds, and made-up figures such as disk use come from the VM's name.
 */
#include "vms.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "common/text.hpp"
#include "ops.hpp"

namespace gorva::sim {

using common::Error;
using common::List;
using common::Map;
using common::Value;

namespace {

constexpr std::int64_t gib = 1 << 30;

Value seconds(std::int64_t ms) { return Value(static_cast<double>(ms) / 1000.0); }

Value texts(const std::vector<std::string>& v) {
  List l;
  l.reserve(v.size());
  for (const std::string& s : v) l.emplace_back(s);
  return l;
}

// A stable number from the name, so that seeded VMs differ from one another the same way each run.
std::uint32_t spread(std::string_view name) {
  // The cast keeps a byte above 127 from turning negative where char is signed, and the unsigned
  // product wraps by definition, so the result is the same on each platform.
  std::uint32_t h = 2166136261u;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// The state must not be a reference to vm.next, which is cleared here before the event is written.
// The step after booting counts from atMs, when this state was due, and not from the present, so a
// late Settle shifts nothing.
void enter(Model& m, VM& vm, const std::string& state, std::int64_t atMs) {
  vm.state = state;
  vm.stateSinceMs = atMs;
  vm.next.clear();
  vm.events.push_back({atMs, state, std::nullopt, ""});
  if (state == "booting") {
    vm.next = "awake";
    vm.nextAtMs = atMs + m.vmClock.stepMs;
  } else if (state == "awake") {
    vm.lastActiveMs = atMs;
    vm.lastActiveReason = "boot";
  }
}

// RAM is in use only while awake, at a share of 30 to 49 percent. Disk use ignores the state: its
// share runs from 20 to 97, and 5 of those 78 values, 93 and up, set the warning. The suffix gives
// the disk a number of its own.
Value resources(const VM& vm) {
  std::int64_t ramTotal = std::int64_t{vm.memMiB} << 20;
  std::int64_t ramUsed = vm.state == "awake" ? ramTotal / 100 * (30 + spread(vm.name) % 20) : 0;
  std::int64_t diskTotal = vm.diskGB * gib;
  // One VM in about fifteen has a disk over the warning level.
  std::int64_t diskPct = 20 + spread(vm.name + "/disk") % 78;
  std::int64_t diskUsed = diskTotal / 100 * diskPct;
  return List{
      Map{{"id", "ram"}, {"over", false}, {"pct", ramUsed * 100 / ramTotal}, {"total", ramTotal}, {"used", ramUsed}},
      Map{{"id", "disk"}, {"over", diskPct >= 93}, {"pct", diskPct}, {"total", diskTotal}, {"used", diskUsed}}};
}

// Null unless the VM is asleep, may wake for crons and has one with a known time. The earliest job
// counts, and the wake comes two minutes before it: a job at 600000 ms gives at 480 and job_at
// 600.
Value nextWake(const VM& vm) {
  if (vm.state != "asleep" || !vm.wakeOnCron) return Value();
  std::optional<std::int64_t> job;
  for (const VMCron& c : vm.crons)
    if (c.nextAtMs && (!job || *c.nextAtMs < *job)) job = c.nextAtMs;
  if (!job) return Value();
  return Map{{"at", seconds(*job - 120000)}, {"job_at", seconds(*job)}, {"label", "cron"}};
}

// Seed values: a text, or the default when absent.
std::expected<std::string, std::string> seedText(const Value& e, std::string_view key, std::string def) {
  const Value& v = e[key];
  if (v.isNull()) return def;
  if (!v.isText()) return std::unexpected(fmt::format("vm: {} must be a text", key));
  return v.text();
}

std::expected<std::vector<std::string>, std::string> seedTexts(const Value& e, std::string_view key) {
  std::vector<std::string> out;
  if (e[key].isNull()) return out;
  if (!e[key].isList()) return std::unexpected(fmt::format("vm: {} must be a list of texts", key));
  for (const Value& v : e[key].list()) {
    if (!v.isText()) return std::unexpected(fmt::format("vm: {} must be a list of texts", key));
    out.push_back(v.text());
  }
  return out;
}

std::expected<std::int64_t, std::string> seedInt(const Value& e, std::string_view key, std::int64_t def) {
  const Value& v = e[key];
  if (v.isNull()) return def;
  auto n = v.isNumber() ? common::ParseInt64(std::get<common::Number>(v.storage()).text) : std::nullopt;
  if (!n) return std::unexpected(fmt::format("vm: {} must be an integer", key));
  return *n;
}

// Checks the whole object before the first write, so a refused clock changes nothing. An absent
// step_ms or fail_next keeps its present value, while advance_ms adds to the offset: seeding 1000
// twice moves the clock on by 2000 ms.
std::expected<void, std::string> seedClock(Model& m, const Value& c) {
  if (c.isNull()) return {};
  if (!c.isMap()) return std::unexpected("vm_clock: expected an object");
  for (const auto& [k, v] : c.map())
    if (k != "step_ms" && k != "advance_ms" && k != "fail_next")
      return std::unexpected(fmt::format("vm_clock: unknown key {}", k));
  auto step = seedInt(c, "step_ms", m.vmClock.stepMs);
  auto advance = seedInt(c, "advance_ms", 0);
  auto fail = seedText(c, "fail_next", m.vmClock.failNext);
  if (!step || !advance || !fail) return std::unexpected("vm_clock: step_ms and advance_ms are integers, fail_next a text");
  if (*step < 0 || *advance < 0) return std::unexpected("vm_clock: times are not negative");
  m.vmClock.stepMs = *step;
  m.vmClock.offsetMs += *advance;
  m.vmClock.failNext = *fail;
  return {};
}

}  // namespace

std::int64_t VMNowMs(const Model& m) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + m.vmClock.offsetMs;
}

// One call may owe a VM several steps. With stepMs 300, a VM due to boot at 1000 and settled at
// 2000 enters booting at 1000 and awake at 1300, and its events carry those times. The loop ends
// because awake sets no next state. vm.next is copied since enter clears the original.
void Settle(Model& m) {
  std::int64_t now = VMNowMs(m);
  for (VM& vm : m.vms)
    while (!vm.next.empty() && vm.nextAtMs <= now) enter(m, vm, std::string(vm.next), vm.nextAtMs);
}

// The pointer goes into m.vms itself, so it must not be kept across anything that adds VMs.
VM* FindVM(Model& m, std::string_view tenant, std::string_view name) {
  auto it = std::find_if(m.vms.begin(), m.vms.end(), [&](const VM& v) { return v.name == name && v.tenant == tenant; });
  return it == m.vms.end() ? nullptr : &*it;
}

// A caller bound to a tenant (who.tenant) may act in that one alone; others are looked up by email
// among the members. An unknown tenant and one the caller is not in give the same answer, so the
// reply does not tell which it was.
std::expected<std::string, Error> CallTenant(OpCall& c) {
  std::string name = c.tenant.empty() ? c.model.defaultTenant(c.who) : c.tenant;
  if (name.empty()) return std::unexpected(Error{"not_found", "you have no tenant yet: make one with gorva tenant create"});
  const Tenant* t = c.model.tenant(name);
  bool allowed = t && (c.who.tenant.empty() ? memberOf(*t, c.who.email) != nullptr : c.who.tenant == name);
  if (!allowed) return std::unexpected(Error{"not_found", fmt::format("no tenant {}", name)});
  return name;
}

// Access to the tenant is decided before the name is read. Settle comes before the lookup, so the
// caller gets the state as of this call.
std::expected<VM*, Error> CallVM(OpCall& c) {
  auto tenant = CallTenant(c);
  if (!tenant) return std::unexpected(tenant.error());
  auto name = ArgText(c.args, "name");
  if (!name) return std::unexpected(name.error());
  Settle(c.model);
  VM* vm = FindVM(c.model, *tenant, *name);
  if (!vm) return std::unexpected(Error{"not_found", fmt::format("no VM {} in {}", *name, *tenant)});
  return vm;
}

// Reads the VM as it stands, so settle first when the state must be current. A zero snapAtMs means
// no snapshot time and is answered as null.
Value VMRecord(const Model& m, const VM& vm, bool details) {
  Map r{{"name", vm.name},
        {"tenant", vm.tenant},
        {"state", vm.state},
        {"state_since", seconds(vm.stateSinceMs)},
        {"vcpus", vm.vcpus},
        {"mem_mib", vm.memMiB},
        {"disk_gb", vm.diskGB},
        {"role", vm.role},
        {"tags", texts(vm.tags)},
        {"agents", texts(vm.agents)},
        {"sleep_policy", vm.sleepPolicy},
        {"last_active", seconds(vm.lastActiveMs)},
        {"snap_at", vm.snapAtMs ? seconds(vm.snapAtMs) : Value()},
        {"resources", resources(vm)}};
  if (!details) return r;
  r["ssh"] = fmt::format("{}.{}.{}", vm.name, vm.tenant, m.service.domain);
  r["private_address"] = vm.privateAddress;
  r["desktop"] = vm.desktop;
  r["delete_at"] = vm.deleteAtMs ? seconds(*vm.deleteAtMs) : Value();
  r["last_active_reason"] = vm.lastActiveReason;
  r["idle_minutes"] = vm.idleMinutes;
  r["wake_on_cron"] = vm.wakeOnCron;
  r["wake_on_chat"] = vm.wakeOnChat;
  r["backup"] = vm.backup;
  r["after_delete"] = vm.afterDelete;
  r["next_wake"] = nextWake(vm);
  r["snapshot"] = vm.snapshot;
  r["awake_hours"] = vm.awakeHours;
  // awakeHours is a double and comes first, so nothing is cut to whole numbers: 10 hours at 512
  // MiB make 5.
  r["gb_hours"] = vm.awakeHours * vm.memMiB / 1024;
  r["disk_gb_hours"] = vm.awakeHours * vm.diskGB;
  r["image"] = vm.image;
  if (!vm.fromSnapshot.empty()) r["from_snapshot"] = vm.fromSnapshot;
  if (!vm.lastError.empty()) r["last_error"] = vm.lastError;
  if (!vm.wokeBy.empty()) {
    r["woke_by"] = vm.wokeBy;
    r["wake_ms"] = vm.wakeMs;
  }
  List events;
  // The newest first, at most twenty.
  for (auto it = vm.events.rbegin(); it != vm.events.rend() && events.size() < 20; ++it)
    events.push_back(Map{{"at", seconds(it->atMs)},
                         {"detail", it->detail},
                         {"kind", it->kind},
                         {"ms", it->ms ? Value(*it->ms) : Value()}});
  r["events"] = std::move(events);
  return r;
}

// The clock goes first because now and the steps of VMs on their way up depend on it. Entries are
// added one by one: when one is refused, those before it and the clock change stay.
std::expected<void, std::string> SeedVMs(Model& m, const Value& doc) {
  if (auto r = seedClock(m, doc["vm_clock"]); !r) return r;
  const Value& entries = doc["vms"];
  if (entries.isNull()) return {};
  if (!entries.isList()) return std::unexpected("seed: vms must be a list");
  // Names are checked against a set, so that seeding many VMs stays linear.
  std::unordered_set<std::string> taken;
  for (const VM& vm : m.vms) taken.insert(vm.tenant + "/" + vm.name);
  std::int64_t now = VMNowMs(m);
  for (const Value& e : entries.list()) {
    if (!e.isMap()) return std::unexpected("vm: expected an object");
    for (const auto& [k, v] : e.map())
      if (k != "name" && k != "tenant" && k != "email" && k != "state" && k != "vcpus" && k != "mem_mib" &&
          k != "disk_gb" && k != "tags" && k != "agents" && k != "role" && k != "sleep_policy" && k != "backups" &&
          k != "crons" && k != "last_error" && k != "after_delete" && k != "count")
        return std::unexpected(fmt::format("vm: unknown key {}", k));
    auto name = seedText(e, "name", "");
    auto tenant = seedText(e, "tenant", "");
    if (!name || !tenant || name->empty() || tenant->empty()) return std::unexpected("vm: name and tenant are texts");
    const Tenant* t = m.tenant(*tenant);
    if (!t) return std::unexpected(fmt::format("vm {}: no tenant {}", *name, *tenant));
    std::string owner;
    for (const Member& mem : t->members)
      if (owner.empty() && mem.role == "owner") owner = mem.email;
    auto email = seedText(e, "email", owner);
    auto state = seedText(e, "state", "awake");
    auto role = seedText(e, "role", "contributor");
    auto policy = seedText(e, "sleep_policy", "auto");
    auto lastError = seedText(e, "last_error", "");
    auto afterDelete = seedText(e, "after_delete", "keep-7d");
    auto tags = seedTexts(e, "tags");
    auto agents = seedTexts(e, "agents");
    auto vcpus = seedInt(e, "vcpus", 1);
    auto mem = seedInt(e, "mem_mib", 2048);
    auto disk = seedInt(e, "disk_gb", *mem / 1024 * 5);
    auto backups = seedInt(e, "backups", 0);
    auto count = seedInt(e, "count", 0);
    for (const auto* r : {&email, &state, &role, &policy, &lastError, &afterDelete})
      if (!*r) return std::unexpected(r->error());
    for (const auto* r : {&tags, &agents})
      if (!*r) return std::unexpected(r->error());
    for (const auto* r : {&vcpus, &mem, &disk, &backups, &count})
      if (!*r) return std::unexpected(r->error());
    std::vector<VMCron> crons;
    for (const Value& c : e["crons"].list()) {
      // A negative next_at, like an absent one, leaves the cron without a time; others go from
      // seconds to milliseconds, 1700 to 1700000.
      auto next = seedInt(c, "next_at", -1);
      if (!c["source"].isText() || !c["schedule"].isText() || !next)
        return std::unexpected("vm: a cron has a source and a schedule (texts) and may have next_at (seconds)");
      crons.push_back({c["source"].text(), c["schedule"].text(),
                       *next < 0 ? std::nullopt : std::optional<std::int64_t>(*next * 1000)});
    }

    // A count of zero or less makes one VM with the bare name. A positive count adds numbers, even
    // when it is 1: web becomes web-1.
    std::int64_t n = *count > 0 ? *count : 1;
    m.vms.reserve(m.vms.size() + static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
      VM vm;
      vm.name = *count > 0 ? fmt::format("{}-{}", *name, i + 1) : *name;
      vm.tenant = *tenant;
      // The insert both tests and records the name, so a clash within this document is found too,
      // such as web with count 2 beside an entry named web-1.
      if (!taken.insert(vm.tenant + "/" + vm.name).second)
        return std::unexpected(fmt::format("vm {} exists in {}", vm.name, vm.tenant));
      vm.email = *email;
      vm.state = *state;
      // Spread over the last day, so that the listing's ages differ.
      vm.stateSinceMs = now - static_cast<std::int64_t>(spread(vm.name) % 86400) * 1000;
      vm.lastActiveMs = now - static_cast<std::int64_t>(spread(vm.name + "/active") % 7200) * 1000;
      vm.lastActiveReason = "ssh";
      // The state was set directly and not through enter, so a seeded VM starts with no events. A
      // sleeping one gets the memory image its state implies, dated at its last activity.
      if (vm.state == "asleep") {
        vm.snapshot = "mem-" + vm.name;
        vm.snapAtMs = vm.lastActiveMs;
      }
      // A VM seeded on its way up goes on up from now.
      if (vm.state == "creating" || vm.state == "booting") {
        // Replaces the spread-out age. With stepMs 300 a VM seeded as creating is due to boot at
        // now + 300 and to be awake at now + 600.
        vm.stateSinceMs = now;
        vm.next = vm.state == "creating" ? "booting" : "awake";
        vm.nextAtMs = now + m.vmClock.stepMs;
      }
      vm.vcpus = static_cast<int>(*vcpus);
      vm.memMiB = static_cast<int>(*mem);
      vm.diskGB = static_cast<int>(*disk);
      vm.role = *role;
      vm.tags = *tags;
      vm.agents = *agents;
      vm.sleepPolicy = *policy;
      vm.afterDelete = *afterDelete;
      vm.lastError = *lastError;
      vm.crons = crons;
      // The VM's position in the list fills the last three bytes: position 70000 splits into 1, 17
      // and 112.
      vm.privateAddress = fmt::format("10.{}.{}.{}", (m.vms.size() >> 16) & 255, (m.vms.size() >> 8) & 255,
                                      m.vms.size() & 255);
      // One backup per day going back: two backups are one and two days old.
      for (std::int64_t b = 0; b < *backups; ++b) vm.backupsMs.push_back(now - (b + 1) * 86400000);
      m.vms.push_back(std::move(vm));
    }
  }
  return {};
}

}  // namespace gorva::sim
