/*
 * Turns backend answers into the terminal text of the VM listing, the VM record, the cron list and
 * the size list. Each command makes one backend call, hands an error to fail, and otherwise builds
 * its text in strings before writing it with out. Records are read leniently: a key that is absent
 * or of the wrong shape prints as None, a dash, an epoch time or nothing, so an odd record does
 * not end the command. The resource table near the top feeds both the record's usage lines and the
 * listing's warnings.
 */
#include "vmlist.hpp"

#include <cmath>
#include <ctime>

#include <fmt/printf.h>

#include "common/calendar.hpp"
#include "common/render.hpp"
#include "common/text.hpp"
#include "runner.hpp"
#include "vm.hpp"

namespace gorva::app {

using common::Float;
using common::Str;
using common::Truthy;

namespace {

// The views point at string literals, so rows own nothing and a pointer to one stays valid for the
// whole run.
struct ResourceRow {
  std::string_view id;
  std::string_view label;
  std::string_view hint;
};

constexpr ResourceRow resourceTable[] = {
    {"ram", "RAM", "Resize for more RAM"},
    {"disk", "Disk", "Resize for more disk"},
};

// Linear search by exact id. An id outside the table, or one that is not a string, gives null, and
// both callers have a fallback for that.
const ResourceRow* resourceRow(const Value& res) {
  const std::string& id = res["id"].text();
  for (const ResourceRow& row : resourceTable)
    if (row.id == id) return &row;
  return nullptr;
}

// An id without a row is shown raw: "gpu" stays gpu, the number 7 becomes 7, and an absent id
// reads None.
std::string resourceLabel(const Value& res) {
  const ResourceRow* row = resourceRow(res);
  return row ? std::string(row->label) : Str(res["id"]);
}

// With no row the hint is empty, so a listing warning for such a resource ends right after "used.
// ".
std::string resourceHint(const Value& res) {
  const ResourceRow* row = resourceRow(res);
  return row ? std::string(row->hint) : "";
}

// Tells an absent key from a null one, which Truthy cannot: a null role still prints as None,
// while an absent one gives a dash or no line.
bool present(const Value& m, std::string_view key) { return m.map().contains(key); }

std::string onOff(const Value& v) { return Truthy(v) ? "on" : "off"; }

// Changes ASCII letters only. Bytes of multi-byte UTF-8 characters fall outside A to Z and pass
// through whole.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Over the service's warning level, in the strict reading of the listing: the boolean true only.
bool overTrue(const Value& res) {
  const Value& over = res["over"];
  // The type test keeps out 1 and "true". printVM is looser and marks a resource on any truthy
  // value, so the two outputs can differ for the same record.
  return over.isBool() && over == Value(true);
}

}  // namespace

std::vector<std::string> orderedKeys(const common::Map& m) {
  std::vector<std::string> keys;
  for (const SizeRow& row : sizeTable)
    if (m.contains(row.name)) keys.emplace_back(row.name);
  // Second pass for names outside the table; without the builtIn test every built-in size would be
  // listed twice.
  for (const auto& [key, value] : m) {
    bool builtIn = false;
    for (const SizeRow& row : sizeTable) builtIn = builtIn || row.name == key;
    if (!builtIn) keys.push_back(key);
  }
  return keys;
}

// Memory is divided as whole numbers, so 1536 MiB would show as 1 GB. The name is padded to five
// columns to line up the short ones.
std::string SizeLine(const std::string& name, const common::Value& s) {
  return fmt::sprintf("%-5s %s vCPU, %d GB, %s GB disk, $%s/h awake, $%s/h asleep", name, Str(s["vcpus"]),
                      common::Int(s["mem_mib"]) / 1024, Str(s["disk_gb"]), Str(s["awake_per_hour"]),
                      Str(s["asleep_per_hour"]));
}

void runner::printSizes(const Value& sizes) const {
  const common::Map& inner = sizes["sizes"].map();
  std::string def = Str(sizes["default"]);
  for (const std::string& key : orderedKeys(inner)) {
    // The find needs no end check because the keys were just taken from this same map.
    const Value& record = inner.find(key)->second;
    out(fmt::sprintf("  %s%s\n", SizeLine(key, record), key == def ? "   (default)" : ""));
  }
  out(fmt::sprintf("  custom: --cpus (1 or even) and --memory, e.g. --cpus 4 --memory 6G. %d GB of disk per GB of "
                   "memory\n",
                   diskPerMemory));
}

std::string roleCell(const Value& vm) { return present(vm, "role") ? Str(vm["role"]) : "-"; }

// Divides bytes by 2^30, so 1610612736 shows as 1.5 GB. The percentage is printed as the record
// gives it, not worked out from used and total, and a total that is not a number counts as 0.
std::string UsageText(const Value& res) {
  constexpr double gib = 1073741824.0;
  return fmt::sprintf("%.1f GB of %.1f GB used (%s%%)", Float(res["used"]) / gib, Float(res["total"]) / gib,
                      Str(res["pct"]));
}

std::string WarningText(const Value& res) { return fmt::sprintf("%s %s%% used", resourceLabel(res), Str(res["pct"])); }

// Any layout other than hourMinute gets the full date form, so a new layout needs its own branch
// here. The additions undo struct tm's conventions: years count from 1900 and months from 0.
std::string utcText(std::string_view layout, const Value& t) {
  std::tm tm{};
  common::UTCCalendar(wholeSeconds(t), tm);
  if (layout == hourMinute) return fmt::sprintf("%02d:%02d", tm.tm_hour, tm.tm_min);
  return fmt::sprintf("%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min);
}

// Wake at 1700003600 for a job at 1700003720 labelled "backup job" gives "2023-11-14 23:13 UTC
// (backup job, job at 23:15)". The job's time carries no date.
std::string NextWakeText(const std::string& label, const Value& at, const Value& jobAt) {
  std::string job = "job at " + utcText(hourMinute, jobAt);
  if (!label.empty()) job = label + ", " + job;
  return fmt::sprintf("%s (%s)", utcText(dateMinute, at) + " UTC", job);
}

std::string CronsText(const Value& a) {
  // Only the boolean true counts as live; the string "true" is handled as a saved list and gets
  // the closing "as of" line.
  bool live = a["live"] == Value(true);
  std::string state = Str(a["state"]);
  // Returning here when there is neither a live list nor a saved one guarantees that as_of is not
  // null at the last line below. An as_of of 0 is a real time and passes.
  if (!live && a["as_of"].isNull()) {
    if (state == "creating" || state == "booting")
      return fmt::sprintf("no list of crons yet: the VM is %s. The list comes when it is awake", state);
    return fmt::sprintf("no list of crons yet: wake the VM to see it (the VM is %s)", state);
  }
  const List& crons = a["crons"].list();
  std::vector<std::string> lines;
  // An absent or malformed crons key also lands here, as it reads as an empty list.
  if (crons.empty()) {
    lines.emplace_back("no crons");
  } else {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(crons.size());
    // A null next_at must be caught before utcText, which would print it as the epoch.
    for (const Value& c : crons)
      rows.push_back({Str(c["source"]), Str(c["schedule"]),
                      c["next_at"].isNull() ? std::string("-") : utcText(dateMinute, c["next_at"])});
    lines.push_back(common::Table(rows, {"SOURCE", "SCHEDULE", "NEXT RUN (UTC)"}));
  }
  if (a["truncated"] == Value(true))
    lines.push_back(fmt::sprintf("the VM has more crons: this list shows only the first %d", crons.size()));
  if (const Value& next = a["next_wake"]; next.isMap()) {
    // Halves go to the even minute: 150 s is 2.5 and shows 2, 210 s is 3.5 and shows 4.
    // SaturatingInt stands in for a plain cast, which is undefined for a double outside the range
    // of int.
    double minutes = common::RoundHalfEven((Float(next["job_at"]) - Float(next["at"])) / 60, 0);
    const std::string& label = next["label"].text();
    lines.push_back(fmt::sprintf("next wake %s UTC, %d min before %s", utcText(dateMinute, next["at"]),
                                 common::SaturatingInt(minutes), label.empty() ? "the next job" : label));
  }
  if (!live) lines.push_back(fmt::sprintf("as of %s UTC (the VM is %s)", utcText(dateMinute, a["as_of"]), state));
  return common::Join(lines, "\n");
}

// Lines guarded by Truthy vanish for absent, null, zero and empty values alike, such as delete_at
// 0. Lines guarded by present need just the key, so their value may print as None.
void runner::printVM(const Value& vm, const std::string& note) const {
  std::string name = Str(vm["name"]);
  std::string text = name + ": " + Str(vm["state"]);
  if (!note.empty()) text += " (" + note + ")";
  text += '\n';
  if (Truthy(vm["state_since"])) text += fmt::sprintf("  since     %s\n", agoLong(vm["state_since"]));
  text += fmt::sprintf("  size      %s, disk %s GB\n", size(vm), Str(vm["disk_gb"]));
  text += fmt::sprintf("  ssh       %s\n", Str(vm["ssh"]));
  if (Truthy(vm["private_address"]))
    text += fmt::sprintf("  private   %s.internal (%s)\n", name, Str(vm["private_address"]));
  if (present(vm, "role")) {
    std::string role = Str(vm["role"]);
    if (role == "none")
      role = fmt::sprintf(
          "none: no access in its tenant (the owner gives it: gorva access grant vm %s --role contributor)", name);
    text += fmt::sprintf("  role      %s\n", role);
  }
  if (std::vector<std::string> tags = strs(vm["tags"]); !tags.empty())
    text += fmt::sprintf("  tags      %s\n", common::Join(tags, ", "));
  // The desktop note hangs on this line, so a VM with no agents never shows it.
  if (std::vector<std::string> agents = strs(vm["agents"]); !agents.empty())
    text += fmt::sprintf("  agents    %s%s\n", common::Join(agents, ", "),
                         Truthy(vm["desktop"]) ? "; browser use and computer use" : "");
  if (Truthy(vm["delete_at"])) text += fmt::sprintf("  deletes   %s\n", utcText(dateMinute, vm["delete_at"]) + " UTC");
  if (Truthy(vm["last_active"]))
    text += fmt::sprintf("  active    %s%s\n", agoLong(vm["last_active"]),
                         Truthy(vm["last_active_reason"]) ? ", " + Str(vm["last_active_reason"]) : "");
  // This key gates everything down to the usage line: without it, wake, backup, snapshot and hours
  // data are ignored even when the record has them.
  if (present(vm, "sleep_policy")) {
    std::string policy = Str(vm["sleep_policy"]);
    text += fmt::sprintf("  sleep     %s%s\n", policy,
                         policy == "auto" ? fmt::sprintf(", after %s quiet min", Str(vm["idle_minutes"])) : "");
    if (present(vm, "wake_on_cron")) text += fmt::sprintf("  crons     wake on cron jobs: %s\n", onOff(vm["wake_on_cron"]));
    if (present(vm, "wake_on_chat"))
      text += fmt::sprintf("  chats     wake on chat messages: %s\n", onOff(vm["wake_on_chat"]));
    if (present(vm, "backup")) {
      std::string after = Str(vm["after_delete"]);
      // An unknown after_delete value adds nothing, rather than showing a promise the client does
      // not understand.
      std::string afterText = after == "keep-7d" ? ", after delete: keep 7 days"
                              : after == "erase" ? ", after delete: erase within minutes"
                                                 : "";
      text += fmt::sprintf("  backup    %s%s\n", onOff(vm["backup"]), afterText);
    }
    // A truthy value that is not a map, such as "soon", still prints a line, with epoch times.
    // CronsText demands a map instead.
    if (const Value& next = vm["next_wake"]; Truthy(next))
      text += fmt::sprintf("  next wake %s\n", NextWakeText(next["label"].text(), next["at"], next["job_at"]));
    text += fmt::sprintf("  memory    %s\n", Truthy(vm["snapshot"]) ? "saved at sleep, " + Str(vm["snapshot"]) + " (" +
                                                                          ago(vm["snap_at"]) + ")"
                                                                    : std::string("not saved"));
    text += fmt::sprintf("  usage     %s awake hours, RAM %s GB-hours, disk %s GB-hours\n", Str(vm["awake_hours"]),
                         Str(vm["gb_hours"]), present(vm, "disk_gb_hours") ? Str(vm["disk_gb_hours"]) : "-");
  }
  for (const Value& res : vm["resources"].list())
    text += fmt::sprintf("  %-9s %s%s\n", lower(resourceLabel(res)), UsageText(res),
                         Truthy(res["over"]) ? "  ! " + resourceHint(res) : "");
  if (Truthy(vm["last_error"])) text += fmt::sprintf("  note      %s\n", Str(vm["last_error"]));
  out(text);
}

namespace {

// The dash stands for a list without entries. A list holding one empty string gives an empty cell.
std::string joinedOrDash(const Value& list) {
  std::string s;
  for (const Value& v : list.list()) {
    if (!s.empty()) s += ',';
    s += Str(v);
  }
  return s.empty() && list.list().empty() ? "-" : s;
}

// Exact match, case included: "Web" does not find "web". Tags given as a plain string match
// nothing.
bool hasTag(const Value& vm, const std::string& tag) {
  for (const Value& t : vm["tags"].list())
    if (Str(t) == tag) return true;
  return false;
}

}  // namespace

// An answer that is not a list reads as empty and gets the same hint as having no VMs. The tag
// filter runs here, after nameVMs has been given the full list.
Outcome runner::vmLs() {
  auto answer = Call("ls", {});
  if (!answer) return fail(answer.error());
  const List& all = answer->list();
  nameVMs(&all);
  if (all.empty()) {
    out("no VMs yet. Try: gorva vm create web1\n");
    return {};
  }
  // Pointers into the answer, so that a filter copies no record.
  std::vector<const Value*> vms;
  vms.reserve(all.size());
  std::string tag = Parsed.Str("tag");
  bool byTag = Parsed.WasGiven("tag");
  for (const Value& vm : all)
    if (!byTag || hasTag(vm, tag)) vms.push_back(&vm);
  if (vms.empty()) {
    out(fmt::sprintf("no VMs with the tag %s. gorva tag ls shows the tags\n", tag));
    return {};
  }

  // front is valid because the empty case has returned. Optional columns depend on the VMs left by
  // the filter: TENANT appears when two tenants differ, ROLE when some role is none, TAGS when
  // some VM has a tag.
  std::string firstTenant = Str((*vms.front())["tenant"]);
  bool showTenant = false, showRole = false, showTags = false;
  for (const Value* vm : vms) {
    showTenant = showTenant || Str((*vm)["tenant"]) != firstTenant;
    showRole = showRole || Str((*vm)["role"]) == "none";
    showTags = showTags || !(*vm)["tags"].list().empty();
  }

  std::vector<std::string> header{"NAME"};
  if (showTenant) header.emplace_back("TENANT");
  for (const char* h : {"STATE", "SINCE", "SIZE", "DISK", "SLEEP", "ACTIVE", "AGENTS"}) header.emplace_back(h);
  if (showRole) header.emplace_back("ROLE");
  if (showTags) header.emplace_back("TAGS");

  std::vector<std::vector<std::string>> rows;
  rows.reserve(vms.size());
  std::string warnings;
  for (const Value* p : vms) {
    const Value& vm = *p;
    const List& resources = vm["resources"].list();
    std::string name = Str(vm["name"]);
    bool over = false;
    for (const Value& res : resources)
      if (overTrue(res)) {
        over = true;
        warnings += fmt::sprintf("! %s: %s. %s\n", name, WarningText(res), resourceHint(res));
      }
    // Cells must be pushed in the header's order and under the same flags, or later columns shift.
    std::vector<std::string> row;
    row.reserve(header.size());
    row.push_back(over ? name + " !" : name);
    if (showTenant) row.push_back(Str(vm["tenant"]));
    std::string state = Str(vm["state"]);
    // A VM that is not awake shows its snapshot time if it has one, else last_active; a snap_at of
    // 0 counts as none. This must precede the next line, which moves state away.
    const Value& active = state != "awake" && Truthy(vm["snap_at"]) ? vm["snap_at"] : vm["last_active"];
    row.push_back(std::move(state));
    row.push_back(ago(vm["state_since"]));
    row.push_back(size(vm));
    row.push_back(Str(vm["disk_gb"]) + "G");
    row.push_back(present(vm, "sleep_policy") ? Str(vm["sleep_policy"]) : "-");
    row.push_back(ago(active));
    row.push_back(joinedOrDash(vm["agents"]));
    if (showRole) row.push_back(roleCell(vm));
    if (showTags) row.push_back(joinedOrDash(vm["tags"]));
    rows.push_back(std::move(row));
  }
  // One write for the whole listing.
  std::string text = common::Table(rows, header);
  // The table ends without a line break, so this one closes its last row before the warnings.
  text += '\n';
  text += warnings;
  out(text);
  return {};
}

Outcome runner::vmInfo() {
  auto answer = Call("info", {{"name", Parsed.Str("name")}});
  if (!answer) return fail(answer.error());
  printVM(*answer, "");
  std::string text;
  for (const Value& e : (*answer)["events"].list()) {
    // Null covers both an absent and a null duration; either way the "ms" part is dropped. Event
    // times are local, while the record's own dates are in UTC.
    const Value& ms = e["ms"];
    text += fmt::sprintf("    %s  %s%s  %s\n", localTime(e["at"], "MM-DD HH:MM:SS"), Str(e["kind"]),
                         ms.isNull() ? "" : " " + Str(ms) + " ms", Str(e["detail"]));
  }
  out(text);
  return {};
}

Outcome runner::vmCrons() {
  auto answer = Call("crons", {{"name", Parsed.Str("name")}});
  if (!answer) return fail(answer.error());
  out(CronsText(*answer) + "\n");
  return {};
}

}  // namespace gorva::app
