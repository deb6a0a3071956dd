// The snapshot ops: create (the upload then runs for a few listings), list, delete.

#include <algorithm>

#include <fmt/format.h>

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

constexpr int noteMax = 280;
// Snapshots in any state count towards it, failed ones too.
constexpr std::size_t perTenant = 10;

// Ends an upload. failWith was fixed when the snapshot was made, so the outcome does not depend on
// a failure armed later.
void finish(Snapshot& s) {
  if (s.failWith.empty()) {
    s.state = "ready";
    // The disk is widened to 64 bits before the shift, since 10 << 30 does not fit in an int. 10
    // GB gives 10737418240 / 8 = 1342177280 bytes, of which a snapshot with a parent uploads
    // 335544320.
    s.bytes = (std::int64_t{s.diskGB} << 30) / 8;
    // A VM from a snapshot uploads only what differs from it.
    s.uploaded = s.parent.empty() ? s.bytes : s.bytes / 4;
  } else {
    s.state = "failed";
    s.error = s.failWith;
  }
}

// Copies the VM's size and origin as they are now, so a later resize or delete of the VM leaves
// the snapshot as it is.
Reply create(OpCall& c) {
  if (auto bad = OnlyArgs(c.args, {"name", "note", "vm"})) return std::unexpected(*bad);
  auto tenant = CallTenant(c);
  if (!tenant) return std::unexpected(tenant.error());
  auto vmName = ArgText(c.args, "vm");
  if (!vmName) return std::unexpected(vmName.error());
  auto name = ArgText(c.args, "name");
  if (!name) return std::unexpected(name.error());
  auto note = OptText(c.args, "note");
  if (!note) return std::unexpected(note.error());
  if (!ValidName(*name))
    return std::unexpected(Error::invalid(fmt::format(
        "a snapshot name is a-z, 0-9 and single hyphens, starting with a letter, at most 31 characters, not {}",
        *name)));
  if (*note && common::CodePoints(**note) > noteMax)
    return std::unexpected(Error::invalid(fmt::format("a note has at most {} characters", noteMax)));
  // Settle comes before the lookup, so the state check below sees what it leaves, and the pointer
  // from FindVM is taken only after it has run.
  Settle(c.model);
  const VM* vm = FindVM(c.model, *tenant, *vmName);
  if (!vm) return std::unexpected(Error{"not_found", fmt::format("no VM {} in {}", *vmName, *tenant)});
  if (vm->state != "awake" && vm->state != "asleep")
    return std::unexpected(Error{"conflict", fmt::format("{} is {}: a snapshot needs a VM that is up", vm->name, vm->state)});
  // The name is taken whatever the other snapshot's state; a failed one has to be deleted before
  // its name is free.
  if (FindSnapshot(c.model, *tenant, *name))
    return std::unexpected(Error{"conflict", fmt::format("the snapshot name {} is taken in {}", *name, *tenant)});
  auto count = std::count_if(c.model.snapshots.begin(), c.model.snapshots.end(),
                             [&](const Snapshot& s) { return s.tenant == *tenant; });
  if (static_cast<std::size_t>(count) >= perTenant)
    return std::unexpected(Error{"conflict", fmt::format("{} has {} snapshots, the most a tenant has: delete one "
                                                         "first with gorva snapshot rm",
                                                         *tenant, perTenant)});

  Snapshot s;
  s.tenant = *tenant;
  s.name = *name;
  s.vm = vm->name;
  s.parent = vm->fromSnapshot;
  s.vcpus = vm->vcpus;
  s.memMiB = vm->memMiB;
  s.diskGB = vm->diskGB;
  s.createdAtMs = VMNowMs(c.model);
  s.note = note->value_or("");
  s.pollsLeft = c.model.snapshotUploads.polls;
  s.failWith = c.model.snapshotUploads.failWith;
  // An armed failure is used up by one create. It is taken here, after the checks, so a refused
  // call leaves it for the next.
  c.model.snapshotUploads.failWith.clear();
  s.state = "uploading";
  // With polls 0 the reply already shows the end state. With polls 2 it says uploading, the first
  // listing still does, and the second shows ready or failed.
  if (s.pollsLeft == 0) finish(s);
  c.model.snapshots.push_back(s);
  return SnapshotRecord(s);
}

// Listing is what moves an upload on: each call counts down the uploads of its own tenant and no
// other's, so polling one tenant does not finish another's.
Reply list(OpCall& c) {
  if (auto bad = OnlyArgs(c.args, {})) return std::unexpected(*bad);
  auto tenant = CallTenant(c);
  if (!tenant) return std::unexpected(tenant.error());
  std::vector<const Snapshot*> mine;
  for (Snapshot& s : c.model.snapshots) {
    if (s.tenant != *tenant) continue;
    // The test is <= 0 rather than == 0 because a seeded upload can start at 0 polls and drops to
    // -1 here.
    if (s.state == "uploading" && --s.pollsLeft <= 0) finish(s);
    mine.push_back(&s);
  }
  // Newest first; of two made at the same time, the later one.
  std::reverse(mine.begin(), mine.end());
  // The reversal must come first and the sort be stable: A and B of one time and C of a later one
  // are stored A, B, C, reversed to C, B, A, and the sort keeps B ahead of A.
  std::stable_sort(mine.begin(), mine.end(),
                   [](const Snapshot* a, const Snapshot* b) { return a->createdAtMs > b->createdAtMs; });
  List out;
  for (const Snapshot* s : mine) out.push_back(SnapshotRecord(*s));
  return out;
}

Reply remove(OpCall& c) {
  if (auto bad = OnlyArgs(c.args, {"name"})) return std::unexpected(*bad);
  auto tenant = CallTenant(c);
  if (!tenant) return std::unexpected(tenant.error());
  auto name = ArgText(c.args, "name");
  if (!name) return std::unexpected(name.error());
  auto& all = c.model.snapshots;
  auto it = std::find_if(all.begin(), all.end(), [&](const Snapshot& s) { return s.tenant == *tenant && s.name == *name; });
  if (it == all.end()) return std::unexpected(Error{"not_found", fmt::format("no snapshot {} in {}", *name, *tenant)});
  all.erase(it);
  return Map{{"name", *name}};
}

// Unlike OptText this takes an explicit null as not given, which yields the empty text.
std::expected<std::string, std::string> seedText(const Value& e, std::string_view key) {
  const Value& v = e[key];
  if (v.isNull()) return std::string();
  if (!v.isText()) return std::unexpected(fmt::format("snapshot: {} must be a text", key));
  return v.text();
}

// An explicit null is refused, as in OptInt; def stands in only for an absent key.
std::expected<std::int64_t, std::string> seedInt(const Map& e, std::string_view key, std::int64_t def) {
  auto n = OptInt(e, key);
  if (!n) return std::unexpected("snapshot: " + n.error().Message);
  return n->value_or(def);
}

std::expected<void, std::string> seedUploads(Model& m, const Value& u) {
  if (u.isNull()) return {};
  if (!u.isMap()) return std::unexpected("snapshot_uploads: expected an object");
  if (auto bad = OnlyArgs(u.map(), {"fail_next", "polls"})) return std::unexpected("snapshot_uploads: " + bad->Message);
  // The current value is the default, so a document that sets only fail_next keeps polls.
  auto polls = seedInt(u.map(), "polls", m.snapshotUploads.polls);
  if (!polls || *polls < 0 || *polls > 1000) return std::unexpected("snapshot_uploads: polls is 0 to 1000");
  auto fail = OptText(u.map(), "fail_next");
  if (!fail) return std::unexpected("snapshot_uploads: " + fail.error().Message);
  // Both values are read before either is stored, so a refused object changes neither.
  m.snapshotUploads.polls = static_cast<int>(*polls);
  if (*fail) m.snapshotUploads.failWith = **fail;
  return {};
}

}  // namespace

// The pointer is good until the snapshots grow or shrink.
Snapshot* FindSnapshot(Model& m, std::string_view tenant, std::string_view name) {
  auto it = std::find_if(m.snapshots.begin(), m.snapshots.end(),
                         [&](const Snapshot& s) { return s.tenant == tenant && s.name == name; });
  return it == m.snapshots.end() ? nullptr : &*it;
}

Value SnapshotRecord(const Snapshot& s) {
  Map r{{"name", s.name},
        {"vm", s.vm},
        {"parent", s.parent.empty() ? Value() : Value(s.parent)},
        {"vcpus", s.vcpus},
        {"mem_mib", s.memMiB},
        {"disk_gb", s.diskGB},
        {"uploaded", s.uploaded},
        {"created_at", static_cast<double>(s.createdAtMs) / 1000},
        {"state", s.state}};
  // bytes and error appear only in the state that gives them meaning, while parent is present as
  // null when there is none.
  if (s.state == "ready") r["bytes"] = s.bytes;
  if (!s.note.empty()) r["note"] = s.note;
  if (s.state == "failed") r["error"] = s.error;
  return r;
}

std::expected<void, std::string> SeedSnapshots(Model& m, const Value& doc) {
  // The upload settings go first because pollsLeft of each seeded snapshot is taken from them.
  if (auto r = seedUploads(m, doc["snapshot_uploads"]); !r) return r;
  const Value& entries = doc["snapshots"];
  if (entries.isNull()) return {};
  if (!entries.isList()) return std::unexpected("seed: snapshots must be a list");
  std::int64_t now = VMNowMs(m);
  for (const Value& e : entries.list()) {
    if (!e.isMap()) return std::unexpected("snapshot: expected an object");
    if (auto bad = OnlyArgs(e.map(), {"bytes", "created_at", "disk_gb", "error", "mem_mib", "name", "note", "parent",
                                      "state", "tenant", "uploaded", "vcpus", "vm"}))
      return std::unexpected("snapshot: " + bad->Message);
    Snapshot s;
    // field is a pointer into s, so the loop's copy of the pair still writes to the snapshot
    // itself.
    for (auto [key, field] : {std::pair{"tenant", &s.tenant}, {"name", &s.name}, {"vm", &s.vm}, {"parent", &s.parent},
                              {"state", &s.state}, {"note", &s.note}, {"error", &s.error}}) {
      auto v = seedText(e, key);
      if (!v) return std::unexpected(v.error());
      *field = *v;
    }
    // A ready seed does not pass through finish: its bytes and uploaded are what the document
    // gives, else 0.
    if (s.state.empty()) s.state = "ready";
    if (s.state != "uploading" && s.state != "ready" && s.state != "failed")
      return std::unexpected(fmt::format("snapshot {}: the state is uploading, ready or failed", s.name));
    if (!m.tenant(s.tenant)) return std::unexpected(fmt::format("snapshot {}: no tenant {}", s.name, s.tenant));
    if (!ValidName(s.name)) return std::unexpected(fmt::format("snapshot: not a snapshot name: {}", s.name));
    if (FindSnapshot(m, s.tenant, s.name)) return std::unexpected(fmt::format("snapshot {} exists in {}", s.name, s.tenant));
    auto vcpus = seedInt(e.map(), "vcpus", 1);
    auto mem = seedInt(e.map(), "mem_mib", 2048);
    auto disk = seedInt(e.map(), "disk_gb", 10);
    auto bytes = seedInt(e.map(), "bytes", 0);
    auto uploaded = seedInt(e.map(), "uploaded", 0);
    // The document gives seconds, the model keeps milliseconds.
    auto created = seedInt(e.map(), "created_at", now / 1000);
    for (const auto* r : {&vcpus, &mem, &disk, &bytes, &uploaded, &created})
      if (!*r) return std::unexpected(r->error());
    s.vcpus = static_cast<int>(*vcpus);
    s.memMiB = static_cast<int>(*mem);
    s.diskGB = static_cast<int>(*disk);
    s.bytes = *bytes;
    s.uploaded = *uploaded;
    s.createdAtMs = *created * 1000;
    // A seeded upload ends like a new one.
    s.pollsLeft = m.snapshotUploads.polls;
    m.snapshots.push_back(std::move(s));
  }
  return {};
}

void AddSnapshotOps(OpTable& t) {
  t["snapshot-create"] = create;
  t["snapshots"] = list;
  t["snapshot-rm"] = remove;
}

}  // namespace gorva::sim
