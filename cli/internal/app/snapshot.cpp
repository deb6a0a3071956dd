/*
 * Implements the snapshot commands: it describes their arguments and help, sends the matching
 * service call and prints the answer. Creating a snapshot sends one call and then, unless told not
 * to wait, polls the snapshot list until the new entry is no longer uploading. Listing turns the
 * answer into a table, and deleting is a single call. Answers are read leniently: a wrong shape
 * prints placeholders or an empty list instead of ending the program.
 */
#include "snapshot.hpp"

#include <chrono>

#include <fmt/printf.h>

#include "common/render.hpp"
#include "runner.hpp"
#include "tree.hpp"

namespace gorva::app {

using common::Str;
using common::Truthy;

namespace {

// The service's limits, stated in the help texts; the service enforces them.
constexpr int snapshotNameMax = 31;
constexpr int noteMax = 280;
constexpr int snapshotsPerTenant = 10;

// Passed to the runner's own Sleep, so tests can replace the waiting.
constexpr auto pollEvery = std::chrono::seconds(2);

// Lets callers index an answer that is not a map as if it were an empty one. It returns a
// reference, so v must outlive its use. The fallback is static and lasts as long as the program.
const Value& record(const Value& v) {
  static const Value empty = Map{};
  return v.isMap() ? v : empty;
}

// Follows the upload from the create answer on; the first check needs no poll.
Outcome waitForSnapshot(const runner& r, const Value& created, std::chrono::steady_clock::time_point start) {
  std::string name = Str(created["name"]);
  // Comes before any look at the state: with --no-wait the same line is printed even if the answer
  // already says failed.
  if (r.Parsed.WasGiven("no_wait")) {
    r.out(fmt::sprintf("%s: the upload of %s's disk started. See it with: gorva snapshot ls\n", name,
                     Str(created["vm"])));
    return {};
  }
  // A copy, because each poll replaces it with the newer record.
  Value current = created;
  if (Str(current["state"]) == "uploading") {
    std::string vm = Str(current["vm"]);
    r.out(fmt::sprintf("%s: uploading the disk of %s. %s does not stop.\n", name, vm, vm));
  }
  // No time limit: a large disk uploads for as long as it takes, and an interrupt ends the wait.
  while (Str(current["state"]) == "uploading") {
    // Sleeps before the call, so the first poll comes two seconds after the create answer, which
    // was already checked.
    r.Sleep(pollEvery);
    auto list = r.Call("snapshots", {});
    // One failed poll ends the wait with an error and is not retried. The text adds that the
    // upload goes on, so that nobody creates the snapshot a second time.
    if (!list)
      return fail(CliError{fmt::sprintf("%s. The upload goes on: see it with gorva snapshot ls",
                                        common::Text(list.error()))});
    // Points into this round's list and is valid only until the end of the loop body.
    const Value* found = nullptr;
    for (const Value& s : list->list())
      if (Str(s["name"]) == name) {
        found = &s;
        break;
      }
    if (found == nullptr)
      return fail(CliError{
          fmt::sprintf("snapshot %s is not in the list. See the snapshots with: gorva snapshot ls", name)});
    // Copies the entry out before the list it lives in is destroyed.
    current = record(*found);
  }
  if (Str(current["state"]) == "failed")
    return fail(CliError{fmt::sprintf("snapshot %s failed: %s. Delete it with: gorva snapshot rm %s", name,
                                      Str(current["error"]), name)});
  // The time runs from before the create call, so it includes that request and not only the
  // polling.
  r.out(fmt::sprintf("%s: ready in %.1fs. %s of data, %s uploaded.\n", name, seconds(start),
                   bytesText(current["bytes"]), bytesText(current["uploaded"])));
  r.out(fmt::sprintf("Make a VM from it: gorva vm create <name> --from %s\n", name));
  return {};
}

// An answer that is not a list arrives here as an empty one and prints the same hint.
void printSnapshots(const runner& r, const List& snapshots) {
  if (snapshots.empty()) {
    r.out("no snapshots yet. Make one: gorva snapshot create <vm> <name>\n");
    return;
  }
  std::vector<std::vector<std::string>> rows;
  // Rows keep the order of the answer. A null or empty parent or note shows as "-", so no cell is
  // blank.
  for (const Value& s : snapshots)
    rows.push_back({Str(s["name"]), Str(s["vm"]), Truthy(s["parent"]) ? Str(s["parent"]) : "-", size(s),
                    Str(s["disk_gb"]) + "G", bytesText(s["bytes"]), localTime(s["created_at"], "YYYY-MM-DD HH:MM"),
                    Str(s["state"]), Truthy(s["note"]) ? Str(s["note"]) : "-"});
  r.printTable({"NAME", "VM", "PARENT", "SIZE", "DISK", "DATA", "CREATED (your clock)", "STATE", "NOTE"}, rows);
  // The table has no column for errors, so they follow below it in a second pass.
  for (const Value& s : snapshots)
    if (Str(s["state"]) == "failed") r.out(fmt::sprintf("! %s failed: %s\n", Str(s["name"]), Str(s["error"])));
}

}  // namespace

// The verbs are built by a function that captures by value, so its copy of note stays valid after
// this function has returned. The limits appear only in the help texts and are not checked here.
argv::Command snapshotTree() {
  argv::Arg note = option(
      "--note", fmt::sprintf("a note about the snapshot, at most %d characters, for example what it is for", noteMax));
  return noun(
      "snapshot", "copies of a VM's disk, to make new VMs from: create one, list them, delete one",
      VerbsFunc([=] { return std::vector<argv::Command>{
          verb("create",
               fmt::sprintf("copy a VM's disk into a snapshot now. The VM keeps running. Only the parts of the disk "
                            "that differ from its image, or from the VM's last snapshot, upload. The command waits "
                            "until the snapshot is stored. Then make a VM from it: gorva vm create <name> --from "
                            "<snapshot>. It costs $0.08 a month for each GB that no older snapshot of the VM has, "
                            "until gorva snapshot rm. gorva vm usage shows it. A tenant has at most %d snapshots: "
                            "delete one first with gorva snapshot rm",
                            snapshotsPerTenant),
               {positional("vm", "the VM's name, from gorva vm ls"),
                positional("name", fmt::sprintf("the snapshot's name, unique in the tenant: a-z, 0-9 and single "
                                                "hyphens, starting with a letter, at most %d characters",
                                                snapshotNameMax)),
                note, flag("--no-wait", "return at once. The upload goes on, and gorva snapshot ls shows it")}),
          verb("ls",
               "list the snapshots of the tenant, newest first: the name, the source VM, the snapshot that the source "
               "VM came from, the size, the data in storage, the time on this computer's clock, the state "
               "(uploading, ready or failed) and the note"),
          verb("rm",
               "delete a snapshot. The VMs made from it keep their disks. Gorva deletes its data when no create reads "
               "it",
               {positional("name", "the snapshot's name, from gorva snapshot ls")}),
      }; }));
}

Outcome runner::snapshot() {
  const std::string& verb = Parsed.Path.at(1);
  if (verb == "create") {
    Map args{{"vm", Parsed.Str("vm")}, {"name", Parsed.Str("name")}};
    // Sent only when given, so the service can tell a missing note from an empty one.
    if (Parsed.WasGiven("note")) args["note"] = Parsed.Str("note");
    auto start = std::chrono::steady_clock::now();
    auto answer = Call("snapshot-create", args);
    if (!answer) return fail(answer.error());
    // The record may refer into answer, which stays alive until the wait returns.
    return waitForSnapshot(*this, record(*answer), start);
  }
  if (verb == "ls") {
    auto answer = Call("snapshots", {});
    if (!answer) return fail(answer.error());
    printSnapshots(*this, answer->list());
    return {};
  }
  // Reached by every verb except create and ls. A verb added to snapshotTree needs its own branch
  // above, or it would delete a snapshot.
  auto answer = Call("snapshot-rm", Map{{"name", Parsed.Str("name")}});
  if (!answer) return fail(answer.error());
  out(fmt::sprintf("%s: deleted. The VMs made from it keep their disks.\n", Str((*answer)["name"])));
  return {};
}

}  // namespace gorva::app
