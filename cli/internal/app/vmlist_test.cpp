/*
 * Pins the exact text of the VM listing, record and cron commands. Most tests script one backend
 * call in a Harness, run the command line through it, and compare exit code and output with
 * literal strings, so any change of spacing or wording shows up here. The last two tests call the
 * text functions directly with parsed JSON. Relative times such as "1h ago" follow from the
 * harness's fixed clock, and event times from the time zone that the fixture sets.
 */
#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "testkit.hpp"
#include "vmlist.hpp"

namespace gorva::app {
namespace {

using testkit::Harness;
using testkit::json;

// The fake clock stands at 1700000000, 2023-11-14 22:13:20 UTC; local time is UTC here.
class VMList : public ::testing::Test {
 protected:
  // The C library picks up a changed TZ reliably only after tzset, so setting the variable alone
  // could leave event times in the machine's own zone.
  void SetUp() override {
    env.set("TZ", "UTC");
    tzset();
  }
  // The second tzset drops the cached UTC setting, so that tests run later in the same process do
  // not inherit it.
  void TearDown() override {
    env.unset("TZ");
    tzset();
  }
  testkit::ScopedEnv env;
};

// Has a value for every line that printVM can write. Times are offsets from the clock: state_since
// is 3600 s back, last_active 120 s, snap_at 1000 s. The disk's "over" is the string "true", which
// marks it here though the listing would ignore it. The three events have a number, a null and no
// key for ms.
const char* fullVM = R"({"name":"web1","tenant":"acme","state":"awake","state_since":1699996400,
  "vcpus":2,"mem_mib":4096,"disk_gb":20,"ssh":"web1.acme.gorva.cloud","private_address":"10.0.0.5",
  "role":"contributor","tags":["web","db"],"agents":["claude","codex"],"desktop":true,
  "delete_at":1700086400.9,"last_active":1699999880,"last_active_reason":"ssh",
  "sleep_policy":"auto","idle_minutes":15,"wake_on_cron":true,"wake_on_chat":false,"backup":1,
  "after_delete":"keep-7d","next_wake":{"at":1700003600,"job_at":1700003720,"label":"backup job"},
  "snapshot":"mem-1","snap_at":1699999000,"awake_hours":12.5,"gb_hours":50,"disk_gb_hours":250,
  "resources":[{"id":"ram","used":1610612736,"total":4294967296,"pct":37.5,"over":false},
               {"id":"disk","used":20401094656,"total":21474836480,"pct":95,"over":"true"}],
  "last_error":"disk nearly full",
  "events":[{"at":1699999000,"kind":"wake","ms":812,"detail":"ssh"},
            {"at":1699998000,"kind":"sleep","ms":null,"detail":"idle"},
            {"at":1699997000,"kind":"boot","detail":"image 2026.1"}]})";

// Worked from the record above: 20401094656 bytes over 2^30 is 19.0 GB, and 1000 s since the
// snapshot is cut down to 16m. The fraction of delete_at is dropped, leaving exactly one day after
// the clock.
const char* fullVMText =
    "web1: awake\n"
    "  since     1 hour ago\n"
    "  size      2cpu/4G, disk 20 GB\n"
    "  ssh       web1.acme.gorva.cloud\n"
    "  private   web1.internal (10.0.0.5)\n"
    "  role      contributor\n"
    "  tags      web, db\n"
    "  agents    claude, codex; browser use and computer use\n"
    "  deletes   2023-11-15 22:13 UTC\n"
    "  active    2 minutes ago, ssh\n"
    "  sleep     auto, after 15 quiet min\n"
    "  crons     wake on cron jobs: on\n"
    "  chats     wake on chat messages: off\n"
    "  backup    on, after delete: keep 7 days\n"
    "  next wake 2023-11-14 23:13 UTC (backup job, job at 23:15)\n"
    "  memory    saved at sleep, mem-1 (16m ago)\n"
    "  usage     12.5 awake hours, RAM 50 GB-hours, disk 250 GB-hours\n"
    "  ram       1.5 GB of 4.0 GB used (37.5%)\n"
    "  disk      19.0 GB of 20.0 GB used (95%)  ! Resize for more disk\n"
    "  note      disk nearly full\n";

// The --tenant value must reach the backend as the third part of the expected call. The event
// lines follow the record with no heading; the first, 1000 s before 22:13:20, reads 21:56:40.
TEST_F(VMList, InfoPrintsTheRecordAndItsEvents) {
  Harness h;
  h.backend->expect({"info", {{"name", "web1"}}, "acme"}, json(fullVM));
  auto r = h.run({"vm", "info", "web1", "--tenant", "acme"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, std::string(fullVMText) +
                       "    11-14 21:56:40  wake 812 ms  ssh\n"
                       "    11-14 21:40:00  sleep  idle\n"
                       "    11-14 21:23:20  boot  image 2026.1\n");
  EXPECT_EQ(r.err, "");
}

// Records with absent keys or wrong types must still print with exit code 0 and nothing on the
// error stream.
TEST_F(VMList, PrintVMOfOddRecords) {
  // The name is only a label for failure messages. Points the cases hold: 1536 MiB is not a whole
  // number of GB and stays 1536M, a state_since 100 s ahead of the clock reads as 0 seconds ago,
  // tags given as a plain string print no line, and a resource that is not a map prints under the
  // label none.
  struct Case {
    std::string name;
    std::string answer;
    std::string want;
  } cases[] = {
      {"not a map", R"(["web1"])",
       "None: None\n"
       "  size      Nonecpu/0G, disk None GB\n"
       "  ssh       None\n"},
      {"null", "null",
       "None: None\n"
       "  size      Nonecpu/0G, disk None GB\n"
       "  ssh       None\n"},
      {"no sleep policy: its lines stay out even with their keys",
       R"({"name":"a","state":"booting","vcpus":1,"mem_mib":1536,"disk_gb":"10","ssh":"a.t.d","wake_on_cron":true,
          "wake_on_chat":true,"backup":true,"next_wake":{"at":1},"snapshot":"s","awake_hours":1,"role":null,
          "tags":"web","agents":[],"desktop":true,"private_address":"","last_error":""})",
       "a: booting\n"
       "  size      1cpu/1536M, disk 10 GB\n"
       "  ssh       a.t.d\n"
       "  role      None\n"},
      {"role none, policy never, odd after-delete, next wake of the wrong shape, no disk hours",
       R"({"name":"b","state":"asleep","vcpus":1,"mem_mib":2048,"disk_gb":10,"ssh":"b.t.d","role":"none",
          "agents":["pi",3],"sleep_policy":"never","idle_minutes":15,"backup":false,"after_delete":"later",
          "next_wake":"soon","snapshot":"","snap_at":5,"awake_hours":"1.0","gb_hours":null,
          "resources":["bad",{"id":"GPU","used":0,"total":1073741824,"pct":"100","over":1}]})",
       "b: asleep\n"
       "  size      1cpu/2G, disk 10 GB\n"
       "  ssh       b.t.d\n"
       "  role      none: no access in its tenant (the owner gives it: gorva access grant vm b --role contributor)\n"
       "  agents    pi, 3\n"
       "  sleep     never\n"
       "  backup    off\n"
       "  next wake 1970-01-01 00:00 UTC (job at 00:00)\n"
       "  memory    not saved\n"
       "  usage     1.0 awake hours, RAM None GB-hours, disk - GB-hours\n"
       "  none      0.0 GB of 0.0 GB used (None%)\n"
       "  gpu       0.0 GB of 1.0 GB used (100%)  ! \n"},
      {"after delete erase, unknown state, future since",
       R"({"name":"c","state":"resizing","state_since":1700000100,"sleep_policy":"auto","idle_minutes":"30",
          "backup":"yes","after_delete":"erase","delete_at":0,"last_active":1699913600,"vcpus":4,"mem_mib":16384,
          "disk_gb":80,"ssh":"c.t.d","disk_gb_hours":null})",
       "c: resizing\n"
       "  since     0 seconds ago\n"
       "  size      4cpu/16G, disk 80 GB\n"
       "  ssh       c.t.d\n"
       "  active    1 day ago\n"
       "  sleep     auto, after 30 quiet min\n"
       "  backup    on, after delete: erase within minutes\n"
       "  memory    not saved\n"
       "  usage     None awake hours, RAM None GB-hours, disk None GB-hours\n"},
  };
  // Each case gets a new Harness, so a scripted call cannot carry over to the next one.
  for (const auto& c : cases) {
    Harness h;
    // The empty third part is the tenant when the command line has no --tenant.
    h.backend->expect({"info", {{"name", "x"}}, ""}, json(c.answer));
    auto r = h.run({"vm", "info", "x"});
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, c.want) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// Checks which columns appear, how cells are padded and which resources warn. A table change has
// to be made in the header row and in every row below it, as the strings hold the padding too.
TEST_F(VMList, LsTables) {
  // In the first case, web1 is awake and shows last_active (10 s) despite its snap_at, while db is
  // asleep and shows its snapshot time (3600 s, so 1h). Its "over" values "true" and 1 give no
  // warning. In the second, a snap_at of 0 falls back to last_active, two warnings still put a
  // single mark after the name, and "bé" is padded as two columns although it takes three bytes in
  // UTF-8.
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string answer;
    std::string want;
  } cases[] = {
      {"one tenant, no role none, no tags: eight columns",
       {"vm", "ls"},
       R"([{"name":"web1","tenant":"acme","state":"awake","state_since":1699999940,"vcpus":1,"mem_mib":2048,
            "disk_gb":10,"sleep_policy":"auto","last_active":1699999990,"snap_at":1699990000,
            "agents":["claude","codex"],"role":"contributor","tags":[],
            "resources":[{"id":"ram","pct":91,"over":true},{"id":"disk","pct":10,"over":false}]},
           {"name":"db","tenant":"acme","state":"asleep","state_since":1699913600,"vcpus":2,"mem_mib":1536,
            "disk_gb":20,"last_active":1699990000,"snap_at":1699996400,"agents":[],
            "resources":[{"id":"disk","pct":"96","over":"true"},{"id":"gpu","pct":99,"over":1}]}])",
       "NAME    STATE   SINCE   SIZE        DISK  SLEEP  ACTIVE   AGENTS\n"
       "web1 !  awake   1m ago  1cpu/2G     10G   auto   10s ago  claude,codex\n"
       "db      asleep  1d ago  2cpu/1536M  20G   -      1h ago   -\n"
       "! web1: RAM 91% used. Resize for more RAM\n"},
      {"tenants, roles and tags shown; an unknown resource warns with no hint",
       {"vm", "ls"},
       R"([{"name":"a","tenant":"acme","state":"asleep","vcpus":1,"mem_mib":2048,"disk_gb":10,"snap_at":0,
            "last_active":1699999000,"role":"none","tags":["web","db"],
            "resources":[{"id":"gpu","pct":99,"over":true},{"id":"disk","pct":97.5,"over":true}]},
           {"name":"bé","tenant":"beta","state":"creating","vcpus":2,"mem_mib":4096,"disk_gb":20}])",
       "NAME  TENANT  STATE     SINCE  SIZE     DISK  SLEEP  ACTIVE   AGENTS  ROLE  TAGS\n"
       "a !   acme    asleep    -      1cpu/2G  10G   -      16m ago  -       none  web,db\n"
       "bé    beta    creating  -      2cpu/4G  20G   -      -        -       -     -\n"
       "! a: gpu 99% used. \n"
       "! a: Disk 97.5% used. Resize for more disk\n"},
      {"entries of the wrong shape", {"vm", "ls"}, R"([7,{"name":null}])",
       "NAME  STATE  SINCE  SIZE        DISK   SLEEP  ACTIVE  AGENTS\n"
       "None  None   -      Nonecpu/0G  NoneG  -      -       -\n"
       "None  None   -      Nonecpu/0G  NoneG  -      -       -\n"},
      {"no VMs", {"vm", "ls"}, "[]", "no VMs yet. Try: gorva vm create web1\n"},
      {"not a list", {"vm", "ls"}, R"({"vms":[{"name":"a"}]})", "no VMs yet. Try: gorva vm create web1\n"},
      {"by tag", {"vm", "ls", "--tag", "db"},
       R"([{"name":"a","tags":["web"]},{"name":"b","tags":["db","web"]},{"name":"c","tags":"db"}])",
       "NAME  STATE  SINCE  SIZE        DISK   SLEEP  ACTIVE  AGENTS  TAGS\n"
       "b     None   -      Nonecpu/0G  NoneG  -      -       -       db,web\n"},
      {"a tag that no VM has", {"vm", "ls", "--tag", "Web"}, R"([{"name":"a","tags":["web"]}])",
       "no VMs with the tag Web. gorva tag ls shows the tags\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    // The expected call has no arguments even for the --tag cases: the filter works on the full
    // answer in the client and is not sent.
    h.backend->expect({"ls", {}, ""}, json(c.answer));
    auto r = h.run(c.words);
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, c.want) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// On a backend error the listing prints nothing to standard output. The message goes to the error
// stream behind the program's name, the code "forbidden" is not shown, and the exit code is 1.
TEST_F(VMList, LsSendsTheTenantAndPassesErrorsOn) {
  Harness h;
  h.backend->expect({"ls", {}, "acme"}, std::unexpected(common::Error{"forbidden", "not your tenant"}));
  auto r = h.run({"vm", "ls", "--tenant", "acme"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gorva: not your tenant\n");
}

// Covers the three forms of the cron answer: a live list, a saved list closed by its "as of" line,
// and no list yet, where the advice depends on the VM's state.
TEST_F(VMList, Crons) {
  // The third case joins several rules: live as the string "true" is not live, an as_of of 0 is
  // still a time and not a gap, and 150 s is 2.5 minutes, which rounds to 2. An empty label turns
  // into "the next job". In the fifth, next_wake is ignored because the early return comes first.
  struct Case {
    std::string name;
    std::string answer;
    std::string want;
  } cases[] = {
      {"live list with a next wake",
       R"({"live":true,"state":"awake","crons":[{"source":"cron","schedule":"*/5 * * * *","next_at":1700000100},
            {"source":"claude","schedule":"daily","next_at":null},{"source":"hermes","schedule":"@reboot"}],
          "next_wake":{"at":1700003600,"job_at":1700003720,"label":"backup"}})",
       "SOURCE  SCHEDULE     NEXT RUN (UTC)\n"
       "cron    */5 * * * *  2023-11-14 22:15\n"
       "claude  daily        -\n"
       "hermes  @reboot      -\n"
       "next wake 2023-11-14 23:13 UTC, 2 min before backup\n"},
      {"saved list, no crons, no next wake", R"({"live":false,"as_of":1699996400.7,"state":"asleep","crons":[]})",
       "no crons\n"
       "as of 2023-11-14 21:13 UTC (the VM is asleep)\n"},
      {"truncated, halves to even, no label",
       R"({"live":"true","as_of":0,"state":"asleep","truncated":true,"crons":[{"source":"cron","schedule":"x"}],
          "next_wake":{"at":0,"job_at":150,"label":""}})",
       "SOURCE  SCHEDULE  NEXT RUN (UTC)\n"
       "cron    x         -\n"
       "the VM has more crons: this list shows only the first 1\n"
       "next wake 1970-01-01 00:00 UTC, 2 min before the next job\n"
       "as of 1970-01-01 00:00 UTC (the VM is asleep)\n"},
      {"no list yet, coming up", R"({"live":false,"as_of":null,"state":"booting"})",
       "no list of crons yet: the VM is booting. The list comes when it is awake\n"},
      {"no list yet, asleep", R"({"state":"asleep","next_wake":{"at":1}})",
       "no list of crons yet: wake the VM to see it (the VM is asleep)\n"},
      {"not a map", "[1]", "no list of crons yet: wake the VM to see it (the VM is None)\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.backend->expect({"crons", {{"name", "web1"}}, ""}, json(c.answer));
    // The name on the command line has to arrive as the call's name argument, or the scripted
    // expectation above does not match.
    auto r = h.run({"vm", "crons", "web1"});
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, c.want) << c.name;
  }
}

// The wake time is 0 in every case, so job_at is itself the gap in seconds.
TEST(VMTexts, NextWakeMinutesRoundHalvesToEven) {
  struct Case {
    double gap;
    // 90 s is 1.5 and 150 s is 2.5, and both give 2; rounding halves up would make the second 3.
    // 210 s is 3.5 and gives 4. A job before its wake keeps the sign: -90 s is -1.5 and gives -2.
    const char* minutes;
  } cases[] = {{120, "2"}, {90, "2"}, {150, "2"}, {210, "4"}, {29, "0"}, {-90, "-2"}};
  for (const auto& c : cases) {
    // Doubled braces are literal ones to fmt, and the single pair takes the gap. The answer has no
    // crons key, hence "no crons" in the expected text, and live is true, so no "as of" line
    // follows.
    std::string text = CronsText(json(fmt::format(R"({{"live":true,"next_wake":{{"at":0,"job_at":{}}}}})", c.gap)));
    EXPECT_EQ(text, std::string("no crons\nnext wake 1970-01-01 00:00 UTC, ") + c.minutes + " min before the next job")
        << c.gap;
  }
}

// Edge values of the small formatters, called without a harness. None of these texts depends on
// the clock or the local time zone, so the fixture is not needed.
TEST(VMTexts, SmallTexts) {
  // The fraction is cut, not rounded.
  EXPECT_EQ(utcText(dateMinute, json("1700000000.99")), "2023-11-14 22:13");
  // This is 22:13:59, the last second of its minute, so seconds are dropped as well and do not
  // round the minute up.
  EXPECT_EQ(utcText(hourMinute, json("1700000039")), "22:13");
  // One second before the epoch has to land on the previous day, which needs correct handling of
  // negative times.
  EXPECT_EQ(utcText(dateMinute, json("-1")), "1969-12-31 23:59");
  // Times that cannot be shown read as missing: the epoch.
  EXPECT_EQ(utcText(dateMinute, json("1e300")), "1970-01-01 00:00");
  // A string is not read as a time and gives the same result as an absent one.
  EXPECT_EQ(utcText(dateMinute, json(R"("soon")")), "1970-01-01 00:00");
  // Without a label, the brackets hold the job's time alone, with no leading comma.
  EXPECT_EQ(NextWakeText("", json("0"), json("3600")), "1970-01-01 00:00 UTC (job at 01:00)");
  EXPECT_EQ(NextWakeText("cron", json("0"), json("60")), "1970-01-01 00:00 UTC (cron, job at 00:01)");
  // 1181116006 over 2^30 is 1.1. The total is not a number and counts as 0, and 55.0 keeps its
  // decimal because the percentage is printed as the record gives it.
  EXPECT_EQ(UsageText(json(R"({"used":1181116006,"total":"big","pct":55.0})")), "1.1 GB of 0.0 GB used (55.0%)");
  EXPECT_EQ(WarningText(json(R"({"id":"ram","pct":90})")), "RAM 90% used");
  // A numeric id finds no row in the resource table, so the id itself serves as the label.
  EXPECT_EQ(WarningText(json(R"({"id":7,"pct":90})")), "7 90% used");
  EXPECT_EQ(roleCell(json(R"({"name":"a"})")), "-");
  // A null role differs from an absent one: the key exists, so its value is printed.
  EXPECT_EQ(roleCell(json(R"({"role":null})")), "None");
  EXPECT_EQ(roleCell(json(R"({"role":"none"})")), "none");
}

}  // namespace
}  // namespace gorva::app
