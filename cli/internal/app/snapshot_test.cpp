/*
 * Runs the snapshot commands from their words on the command line to exit code, output and error
 * text. Each test tells a fake service which call to expect and what to answer, runs the command
 * and compares the complete texts. The fake clock counts the sleeps, so the waiting is checked
 * without real delay. Malformed answers are included on purpose, and their exact output is fixed
 * too.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "common/json.hpp"
#include "testkit.hpp"

namespace gorva::app {
namespace {

using namespace std::chrono_literals;
using testkit::Harness;
using testkit::json;

// The wait's own seconds come from the system's clock, not the fake one: only their shape is fixed.
std::string maskSeconds(const std::string& out) {
  // Turns "ready in 0.0s" into "ready in N.Ns". The pattern wants exactly one decimal, so a change
  // of that format still fails the comparison.
  return std::regex_replace(out, std::regex(R"(ready in [0-9]+\.[0-9]s)"), "ready in N.Ns");
}

// The arguments of a create without a note. There is no note key at all, not an empty one.
const Map createArgs{{"name", "base"}, {"vm", "web1"}};

struct Poll {
  std::string answer;  // of snapshots, or empty for a failed call
};

TEST(SnapshotCreate, Waits) {
  // One run of create: the words added to the command, the create answer, the answers to the polls
  // in order, and the expected result. The texts also fix how sizes are written: 1536 bytes are
  // 1.5 KB, 2097152 are 2.0 MB and 10485760 are 10 MB without a decimal. A missing count is "-",
  // while a count of 0 in the create answer is never shown, because the last record supplies the
  // numbers.
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string created;
    std::vector<Poll> polls;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"no wait prints one line and never polls", {"--no-wait"}, R"({"name":"base","vm":"web1","state":"uploading"})",
       {}, 0, "base: the upload of web1's disk started. See it with: gorva snapshot ls\n", ""},
      {"no wait whatever the state", {"--no-wait"}, R"({"name":"base","vm":"web1","state":"failed","error":"x"})", {},
       0, "base: the upload of web1's disk started. See it with: gorva snapshot ls\n", ""},
      {"stored at once: no uploading line, no sleep", {},
       R"({"name":"base","vm":"web1","state":"ready","bytes":1536,"uploaded":1024})", {}, 0,
       "base: ready in N.Ns. 1.5 KB of data, 1.0 KB uploaded.\nMake a VM from it: gorva vm create <name> --from base\n",
       ""},
      {"uploads, then ready from the last poll", {},
       R"({"name":"base","vm":"web1","state":"uploading","bytes":0})",
       {{R"([{"name":"other","state":"ready"},{"name":"base","vm":"web1","state":"uploading"}])"},
        {R"(["not a map",{"name":"base","vm":"web1","state":"ready","bytes":10485760,"uploaded":2097152}])"}},
       0,
       "base: uploading the disk of web1. web1 does not stop.\n"
       "base: ready in N.Ns. 10 MB of data, 2.0 MB uploaded.\n"
       "Make a VM from it: gorva vm create <name> --from base\n",
       ""},
      {"a ready record without byte counts", {}, R"({"name":"base","vm":"web1","state":"uploading"})",
       {{R"([{"name":"base","state":"ready"}])"}}, 0,
       "base: uploading the disk of web1. web1 does not stop.\n"
       "base: ready in N.Ns. - of data, - uploaded.\n"
       "Make a VM from it: gorva vm create <name> --from base\n",
       ""},
      {"turns failed", {}, R"({"name":"base","vm":"web1","state":"uploading"})",
       {{R"([{"name":"base","state":"uploading"}])"}, {R"([{"name":"base","state":"failed","error":"disk read error"}])"}},
       1, "base: uploading the disk of web1. web1 does not stop.\n",
       "gorva: snapshot base failed: disk read error. Delete it with: gorva snapshot rm base\n"},
      {"failed in the create answer", {}, R"({"name":"base","vm":"web1","state":"failed","error":"no room"})", {}, 1, "",
       "gorva: snapshot base failed: no room. Delete it with: gorva snapshot rm base\n"},
      {"vanished from the list", {}, R"({"name":"base","vm":"web1","state":"uploading"})",
       {{R"([{"name":"other","state":"uploading"}])"}}, 1, "base: uploading the disk of web1. web1 does not stop.\n",
       "gorva: snapshot base is not in the list. See the snapshots with: gorva snapshot ls\n"},
      {"a poll answer that is not a list", {}, R"({"name":"base","vm":"web1","state":"uploading"})",
       {{R"({"name":"base","state":"ready"})"}}, 1, "base: uploading the disk of web1. web1 does not stop.\n",
       "gorva: snapshot base is not in the list. See the snapshots with: gorva snapshot ls\n"},
      {"a failed poll", {}, R"({"name":"base","vm":"web1","state":"uploading"})", {{""}}, 1,
       "base: uploading the disk of web1. web1 does not stop.\n",
       "gorva: Gorva is busy. The upload goes on: see it with gorva snapshot ls\n"},
      {"a create answer that is not a map", {}, "[1,2]", {}, 0,
       "None: ready in N.Ns. - of data, - uploaded.\nMake a VM from it: gorva vm create <name> --from None\n", ""},
  };
  // A new harness for each case keeps expected calls and counted sleeps from carrying over.
  for (const auto& c : cases) {
    Harness h;
    h.backend->expect({"snapshot-create", createArgs, ""}, json(c.created));
    // An empty answer stands for a service error. The command must then stop and add to the
    // error's text that the upload goes on.
    for (const Poll& p : c.polls)
      h.backend->expect({"snapshots", {}, ""}, p.answer.empty() ? std::expected<Value, Failure>(std::unexpected(
                                                                      common::Error{"unavailable", "Gorva is busy"}))
                                                                : json(p.answer));
    std::vector<std::string> words{"snapshot", "create", "web1", "base"};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    auto r = h.run(words);
    EXPECT_EQ(r.code, c.code) << c.name;
    // The output is compared as a whole, so an extra progress line per poll would fail the test.
    EXPECT_EQ(maskSeconds(r.out), c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // One sleep of 2 s on the run's clock before each poll, and none before the first check.
    EXPECT_EQ(h.clock.sleeps, static_cast<int>(c.polls.size())) << c.name;
    // Two polls, for example, must add up to 4 s. Together with the count above this fixes the
    // length of each sleep at 2 s, as long as they are equal.
    EXPECT_EQ(h.clock.slept, 2s * c.polls.size()) << c.name;
  }
}

TEST(SnapshotCreate, SendsNoteAndTenant) {
  Harness h;
  // The tenant is the third part of the expected call and not one of its arguments. The angle
  // brackets in the note must arrive unchanged.
  h.backend->expect({"snapshot-create", {{"name", "base"}, {"note", "before <the> upgrade"}, {"vm", "web1"}}, "acme"},
                    json(R"({"name":"base","vm":"web1","state":"ready"})"));
  auto r = h.run({"snapshot", "create", "web1", "base", "--note", "before <the> upgrade", "--tenant", "acme"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
}

TEST(SnapshotCreate, ServiceErrorEndsBeforeAnyWait) {
  Harness h;
  // Only the create call is expected. The error's message reaches the user as it is, behind the
  // program's name.
  h.backend->expect({"snapshot-create", createArgs, ""},
                    std::unexpected(common::Error{"conflict", "the tenant has 10 snapshots"}));
  auto r = h.run({"snapshot", "create", "web1", "base"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gorva: the tenant has 10 snapshots\n");
  // A refused create leaves nothing to wait for, so the run must end before the first sleep.
  EXPECT_EQ(h.clock.sleeps, 0);
}

TEST(SnapshotLs, Table) {
  // The last case shows what each kind of entry becomes. A null parent, an empty note and a
  // missing byte count print "-". The text "junk" is not a map, so its fields print None, its size
  // 0G and its time the start of 1970. The failed entry gets a line of its own below the table.
  // Memory is shown in GiB: 4096 MiB become 4G.
  struct Case {
    std::string name;
    std::string answer;
    std::string out;
  } cases[] = {
      {"none", "[]", "no snapshots yet. Make one: gorva snapshot create <vm> <name>\n"},
      {"not a list", R"({"name":"base"})", "no snapshots yet. Make one: gorva snapshot create <vm> <name>\n"},
      {"rows in the service's order, failed ones noted",
       R"([{"name":"base2","vm":"web1","parent":"base","vcpus":2,"mem_mib":4096,"disk_gb":20,"bytes":1073741824,
            "created_at":1700000000,"state":"ready","note":"after the upgrade"},
           {"name":"base","vm":"web1","parent":null,"vcpus":1,"mem_mib":2048,"disk_gb":10,
            "created_at":1699990000.5,"state":"failed","note":"","error":"disk read error"},
           "junk"])",
       "NAME   VM    PARENT  SIZE        DISK   DATA    CREATED (your clock)  STATE   NOTE\n"
       "base2  web1  base    2cpu/4G     20G    1.0 GB  2023-11-14 22:13      ready   after the upgrade\n"
       "base   web1  -       1cpu/2G     10G    -       2023-11-14 19:26      failed  -\n"
       "None   None  -       Nonecpu/0G  NoneG  -       1970-01-01 00:00      None    -\n"
       "! base failed: disk read error\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    // The table prints local time, so the zone has to be fixed: in UTC 1700000000 is 2023-11-14
    // 22:13:20, printed without the seconds. The second entry is 9999.5 s earlier and prints
    // 19:26.
    h.env.set("TZ", "UTC");
    // The C library keeps the zone it has read, so it must be told to read the changed variable.
    tzset();
    h.backend->expect({"snapshots", {}, "acme"}, json(c.answer));
    auto r = h.run({"snapshot", "ls", "--tenant", "acme"});
    // Listing succeeds even when it shows a failed snapshot or an entry it cannot read.
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(SnapshotRm, DeletesByName) {
  Harness h;
  h.backend->expect({"snapshot-rm", {{"name", "base"}}, ""}, json(R"({"name":"base"})"));
  auto r = h.run({"snapshot", "rm", "base"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "base: deleted. The VMs made from it keep their disks.\n");
  EXPECT_EQ(r.err, "");

  Harness wrong;
  // The answer true is not a map, so the name in the confirmation becomes None. The printed name
  // comes from the answer and not from the command line.
  wrong.backend->expect({"snapshot-rm", {{"name", "base"}}, ""}, json("true"));
  r = wrong.run({"snapshot", "rm", "base"});
  EXPECT_EQ(r.out, "None: deleted. The VMs made from it keep their disks.\n");

  Harness failing;
  failing.backend->expect({"snapshot-rm", {{"name", "base"}}, ""},
                          std::unexpected(common::Error{"not_found", "no snapshot base"}));
  // On an error the confirmation must not appear: standard output stays empty and the message goes
  // to the error text.
  r = failing.run({"snapshot", "rm", "base"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gorva: no snapshot base\n");
}

// Wide enough that no help text wraps, so each one reads as one line.
TEST(Snapshot, HelpTexts) {
  // The words to run and some lines that the help must contain. The limits 31, 280 and 10 are
  // written out here, so changing a constant in the snapshot code means changing these texts as
  // well.
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> lines;
  } cases[] = {
      {{"-h"}, {"    snapshot          copies of a VM's disk, to make new VMs from: create one, list them, delete one"}},
      {{"snapshot", "-h"},
       {"usage: gorva snapshot [-h] <verb> ...",
        "    create    copy a VM's disk into a snapshot now. The VM keeps running. Only the parts of the disk that "
        "differ from its image, or from the VM's last snapshot, upload. The command waits until the snapshot is "
        "stored. Then make a VM from it: gorva vm create <name> --from <snapshot>. It costs $0.08 a month for each GB "
        "that no older snapshot of the VM has, until gorva snapshot rm. gorva vm usage shows it. A tenant has at most "
        "10 snapshots: delete one first with gorva snapshot rm",
        "    ls        list the snapshots of the tenant, newest first: the name, the source VM, the snapshot that the "
        "source VM came from, the size, the data in storage, the time on this computer's clock, the state "
        "(uploading, ready or failed) and the note",
        "    rm        delete a snapshot. The VMs made from it keep their disks. Gorva deletes its data when no create "
        "reads it"}},
      {{"snapshot", "create", "-h"},
       {"usage: gorva snapshot create [-h] [--note NOTE] [--no-wait] [--tenant TENANT] vm name",
        "  vm               the VM's name, from gorva vm ls",
        "  name             the snapshot's name, unique in the tenant: a-z, 0-9 and single hyphens, starting with a "
        "letter, at most 31 characters",
        "  --note NOTE      a note about the snapshot, at most 280 characters, for example what it is for",
        "  --no-wait        return at once. The upload goes on, and gorva snapshot ls shows it"}},
      {{"snapshot", "ls", "-h"}, {"usage: gorva snapshot ls [-h] [--tenant TENANT]"}},
      {{"snapshot", "rm", "-h"},
       {"usage: gorva snapshot rm [-h] [--tenant TENANT] name",
        "  name             the snapshot's name, from gorva snapshot ls"}},
  };
  for (const auto& c : cases) {
    Harness h;
    // Has to be set before the run, which reads the width while it formats the help.
    h.env.set("COLUMNS", "1000");
    auto r = h.run(c.words);
    EXPECT_EQ(r.code, 0);
    // The line break is part of the search, so the text has to end there: a wrapped or longer help
    // line is not found. Other lines of the help may come and go without failing the test.
    for (const std::string& line : c.lines)
      EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n--- in ---\n" << r.out;
  }
}

}  // namespace
}  // namespace gorva::app
