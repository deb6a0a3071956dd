/*
 * Tests the vm noun from the words of the command line to the ops that are sent and the text that
 * is printed. Most tests script the backend of a Harness with the calls they expect, each with its
 * op, arguments, tenant and answer, then run the command and compare the exit code and both output
 * streams. The tree tests parse or expand the tree without a handler. The last test calls vmForSSH
 * on a bare runner whose Call is a lambda. Waiting goes through the harness clock, so the 300
 * second limit is tested at once.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/render.hpp"
#include "common/text.hpp"
#include "runner.hpp"
#include "testkit.hpp"
#include "tree.hpp"
#include "vm.hpp"

namespace gorva::app {
namespace {

using common::Str;
using testkit::Harness;
using testkit::json;
using namespace std::chrono_literals;

// A full answer with the numbers of the small size. The host is built from the name with a fixed
// acme part, so it does not follow the tenant that a test passes.
Value vmRecord(const std::string& name, const std::string& state) {
  return Map{{"name", name}, {"state", state}, {"vcpus", common::Number{"1"}}, {"mem_mib", common::Number{"2048"}},
             {"disk_gb", common::Number{"10"}}, {"ssh", name + ".acme.gorva.cloud"}};
}

// The text that printVM gives for a vmRecord: its 2048 MiB show as 2G. The note stands in
// brackets, and without a note there are no brackets, so the set cases write their text out in
// full.
std::string shortVM(const std::string& name, const std::string& state, const std::string& note) {
  return name + ": " + state + " (" + note + ")\n  size      1cpu/2G, disk 10 GB\n  ssh       " + name +
         ".acme.gorva.cloud\n";
}

const std::string notACommand = "gorva: gorva vm is not a command that gorva-gw answers\n";

// Pins the order of the verbs, since it is the order that users see. A new verb has to be added to
// this list at its place.
TEST(VMTree, VerbsInOrderWithTheirHelp) {
  // The verbs are built by a function, so the tree has to be expanded before Subs can be read.
  const auto built = argv::Expanded(vmTree());
  const argv::Command& vm = *built;
  EXPECT_EQ(vm.Name, "vm");
  std::vector<std::string> names;
  for (const auto& v : vm.Subs) names.push_back(v.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"create", "cp", "rename", "ls", "info", "crons", "sleep", "wake",
                                             "update", "restart", "rm", "resize", "set", "exec", "logs", "metrics",
                                             "usage"}));
  // The verbs get --tenant from withTenant, or from their own arguments as ls does. The loop looks
  // for the place where the value is stored, so either way passes, and the name in the message
  // shows which verb lacks it.
  for (const auto& v : vm.Subs) {
    bool tenant = false;
    for (const auto& a : v.Args) tenant = tenant || a.Dest == "tenant";
    EXPECT_TRUE(tenant) << v.Name;
  }
  EXPECT_EQ(SizeHelp(), "small 1cpu/2G/10G disk, mid 2cpu/4G/20G disk, large 4cpu/8G/40G disk, xl 4cpu/16G/80G disk");
}

// Parses without running a handler. The agents keep their duplicates at this stage: two claude
// words stay in the list, and create removes the second one later. The number " 4 " is stored
// without its spaces.
TEST(VMTree, Parse) {
  struct Case {
    std::vector<std::string> words;
    std::string dest;
    std::vector<std::string> values;  // empty: a usage error whose last line is err
    std::string err;
  } cases[] = {
      {{"create", "w", "--agent", "claude, codex", "--agent", "claude", "--agent=pi"}, "agents",
       {"claude", "codex", "claude", "pi"}, ""},
      {{"create", "w", "--agent", "Claude"}, "agents", {},
       "gorva vm create: error: argument --agent: unknown agent 'Claude'. The agents are claude, codex, opencode, pi, "
       "kiro, openclaw, hermes\n"},
      {{"create", "w", "--agent", "claude,"}, "agents", {},
       "gorva vm create: error: argument --agent: unknown agent ''. The agents are claude, codex, opencode, pi, kiro, "
       "openclaw, hermes\n"},
      {{"create", "w", "--cpus", " 4 "}, "cpus", {"4"}, ""},
      {{"resize", "w", "--cpus", "two"}, "cpus", {}, "gorva vm resize: error: argument --cpus: invalid int value: 'two'\n"},
      {{"create", "w", "--size", "huge"}, "size", {},
       "gorva vm create: error: argument --size: invalid choice: 'huge' (choose from small, mid, large, xl)\n"},
      {{"set", "w", "--after-delete", "keep"}, "after_delete", {},
       "gorva vm set: error: argument --after-delete: invalid choice: 'keep' (choose from keep-7d, erase)\n"},
      {{"set", "w", "--wake-on-cron", "off"}, "wake_on_cron", {"off"}, ""},
      {{"set", "w", "--delete-in", "2h"}, "delete_in", {"2h"}, ""},
      {{"ls", "--tag", "web", "--tenant", "acme"}, "tag", {"web"}, ""},
  };
  for (const auto& c : cases) {
    // The full tree and not just the vm part, so the words and the error texts have the form that
    // a user meets.
    auto root = Tree();
    std::vector<std::string> words{"vm"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto r = argv::Parse(*root, words);
    std::string name = common::Join(words, " ");
    if (c.values.empty()) {
      ASSERT_FALSE(r) << name;
      // Code 2 marks a wrong command line. Failures that come from a handler give code 1 in the
      // tests below.
      EXPECT_EQ(r.error().Code, 2) << name;
      // Compares the end alone, because other text can stand before the error line.
      EXPECT_TRUE(common::HasSuffix(r.error().Text, c.err)) << name << "\n" << r.error().Text;
    } else {
      ASSERT_TRUE(r) << name << ": " << r.error().Text;
      EXPECT_EQ(r->Values[c.dest], c.values) << name;
    }
  }
}

// cp has an empty help text and --role of set is hidden, so neither may show, although other tests
// here run both.
TEST(VMTree, HelpListsTheVerbsButCp) {
  Harness h;
  // A wide screen keeps the long help texts on one line; the searches below would miss a text that
  // was wrapped.
  h.env.set("COLUMNS", "200");
  auto r = h.run({"vm", "-h"});
  EXPECT_EQ(r.code, 0);
  // The spaces around the word match a row of the verb list, not a cp inside some other text.
  EXPECT_EQ(r.out.find("    cp "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    create    create and boot a VM\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    usage     awake and asleep hours"), std::string::npos) << r.out;
  r = h.run({"vm", "set", "-h"});
  EXPECT_EQ(r.out.find("--role"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--after-delete {keep-7d,erase}"), std::string::npos) << r.out;
  r = h.run({"vm", "create", "-h"});
  EXPECT_NE(r.out.find("--agent AGENT"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--from SNAPSHOT"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the size: small 1cpu/2G/10G disk, mid 2cpu/4G/20G disk, large 4cpu/8G/40G disk, xl "
                       "4cpu/16G/80G disk (default small)"),
            std::string::npos)
      << r.out;
}

// Three things change on the way to the op: "--image=" arrives as an empty text because it was
// given, " 4" arrives as the integer 4, and the agents claude, codex, claude and " pi " arrive
// trimmed and without the second claude.
TEST(VMCreate, SendsEveryOptionAndWaitsForTheVM) {
  Harness h;
  h.backend->expect({"create",
                     {{"agents", List{"claude", "codex", "pi"}},
                      {"cpus", std::int64_t{4}},
                      {"delete_in", "7d"},
                      {"desktop", true},
                      {"idle", "30m"},
                      {"image", ""},
                      {"memory", "6G"},
                      {"name", "web1"},
                      {"role", "none"},
                      {"size", "mid"},
                      {"sleep", "never"}},
                     "acme"},
                    vmRecord("web1", "creating"));
  // The answer to create is still coming up, and two of the three polls are too. The loop ends at
  // the third, so there are three sleeps of 500 ms. The tenant has to go with each poll as well.
  h.backend->expect({"info", {{"name", "web1"}}, "acme"}, vmRecord("web1", "booting"));
  h.backend->expect({"info", {{"name", "web1"}}, "acme"}, vmRecord("web1", "booting"));
  h.backend->expect({"info", {{"name", "web1"}}, "acme"}, vmRecord("web1", "awake"));
  auto r = h.run({"vm", "create", "web1", "--size", "mid", "--cpus", " 4", "--memory", "6G", "--image=", "--sleep",
                  "never", "--idle", "30m", "--delete-in", "7d", "--agent", "claude,codex", "--agent", "claude",
                  "--agent", " pi ", "--desktop", "--role", "none", "--tenant", "acme"});
  EXPECT_EQ(r.code, 0);
  // Shows 0.0s although the harness clock has moved by 1.5 seconds: the printed time is taken from
  // the real steady clock.
  EXPECT_EQ(r.out, shortVM("web1", "awake", "created in 0.0s") + "\n  connect   ssh web1.acme.gorva.cloud\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(h.clock.sleeps, 3);
  EXPECT_EQ(h.clock.slept, 1500ms);
}

// Covers the ways out of the wait. The odd answers show that the client prints what it can and
// does not fail: missing fields show as None, and a memory size that comes as the text "4096"
// counts as 0G, while a vCPU count given as text prints as it is.
TEST(VMCreate, Outcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    Map sent;
    std::vector<Value> answers;  // create, then each info
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"an answer past the coming-up states prints at once",
       {"web1"},
       {{"name", "web1"}},
       {vmRecord("web1", "awake")},
       0,
       shortVM("web1", "awake", "created in 0.0s") + "\n  connect   ssh web1.acme.gorva.cloud\n",
       ""},
      {"a state the client does not know ends the wait",
       {"web1"},
       {{"name", "web1"}},
       {vmRecord("web1", "creating"), vmRecord("web1", "queued")},
       0,
       shortVM("web1", "queued", "created in 0.0s") + "\n  connect   ssh web1.acme.gorva.cloud\n",
       ""},
      {"from a snapshot",
       {"web2", "--from", "snap1", "--sleep", "auto"},
       {{"from_snapshot", "snap1"}, {"name", "web2"}, {"sleep", "auto"}},
       {vmRecord("web2", "booting"), vmRecord("web2", "awake")},
       0,
       shortVM("web2", "awake", "created from snapshot snap1 in 0.0s") + "\n  connect   ssh web2.acme.gorva.cloud\n",
       ""},
      {"failed while polling",
       {"web1"},
       {{"name", "web1"}},
       {vmRecord("web1", "creating"), json(R"({"name":"web1","state":"failed","last_error":"no room on any box"})")},
       1,
       "",
       "gorva: web1: no room on any box. Remove it with: gorva vm rm web1\n"},
      {"failed at once, without a reason",
       {"web1"},
       {{"name", "web1"}},
       {json(R"({"name":"web1","state":"failed"})")},
       1,
       "",
       "gorva: web1: None. Remove it with: gorva vm rm web1\n"},
      {"the poll follows the name of the first answer",
       {"Web1"},
       {{"name", "Web1"}},
       {vmRecord("web1", "creating"), vmRecord("web1", "awake")},
       0,
       shortVM("web1", "awake", "created in 0.0s") + "\n  connect   ssh web1.acme.gorva.cloud\n",
       ""},
      {"an answer that is not a map",
       {"web1"},
       {{"name", "web1"}},
       {json(R"(["web1","creating"])")},
       0,
       "None: None (created in 0.0s)\n  size      Nonecpu/0G, disk None GB\n  ssh       None\n\n  connect   ssh None\n",
       ""},
      {"numbers as text and a null",
       {"web1"},
       {{"name", "web1"}},
       {json(R"({"name":"web1","state":"booting"})"),
        json(R"({"name":"web1","state":"awake","vcpus":"2","mem_mib":"4096","disk_gb":null,"ssh":null})")},
       0,
       "web1: awake (created in 0.0s)\n  size      2cpu/0G, disk None GB\n  ssh       None\n\n  connect   ssh None\n",
       ""},
  };
  for (const auto& c : cases) {
    Harness h;
    h.backend->expect({"create", c.sent, ""}, c.answers.front());
    // The polls are expected under the name in the first answer. In the Web1 case the create sends
    // Web1 and the info calls ask for web1.
    std::string polled = Str(c.answers.front()["name"]);
    // Starts at 1 because answer 0 belongs to create. A case with a single answer expects no info
    // call.
    for (std::size_t i = 1; i < c.answers.size(); ++i) h.backend->expect({"info", {{"name", polled}}, ""}, c.answers[i]);
    std::vector<std::string> words{"vm", "create"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto r = h.run(words);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // There is one sleep before each poll and none before the create. With two answers that makes
    // one sleep, and with one answer none.
    EXPECT_EQ(h.clock.sleeps, static_cast<int>(c.answers.size()) - 1) << c.name;
  }
}

// After 600 sleeps of 500 ms the clock stands at 300 s exactly, which is not past the limit, so
// one more round runs. The check after poll 601 sees 300.5 s and gives up.
TEST(VMCreate, GivesUpAfter300SecondsOnTheRunsClock) {
  Harness h;
  h.backend->expect({"create", {{"name", "web1"}}, ""}, vmRecord("web1", "booting"));
  // Polls every 500 ms; the deadline is passed after the 601st.
  for (int i = 0; i < 601; ++i) h.backend->expect({"info", {{"name", "web1"}}, ""}, vmRecord("web1", "booting"));
  auto r = h.run({"vm", "create", "web1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gorva: web1 is still booting after 300s; see: gorva vm logs web1\n");
  EXPECT_EQ(h.clock.sleeps, 601);
  // 601 times 500 ms. The clock counts the sleeps, and the scripted calls add no time of their
  // own.
  EXPECT_EQ(h.clock.slept, 300500ms);
}

// The error can come from the create or from a later poll. Both must leave the normal output
// empty, even in the second half, where the create has already been answered.
TEST(VMCreate, ErrorsPassThroughAndPrintNothing) {
  Harness h;
  h.backend->expect({"create", {{"name", "web1"}}, ""}, std::unexpected(common::Error{"conflict", "web1 exists"}));
  auto r = h.run({"vm", "create", "web1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gorva: web1 exists\n");

  // A second harness, so the calls and the output of the first run cannot mix with these.
  Harness polled;
  polled.backend->expect({"create", {{"name", "web1"}}, ""}, vmRecord("web1", "creating"));
  polled.backend->expect({"info", {{"name", "web1"}}, ""}, std::unexpected(common::Error{"unavailable", "try later"}));
  r = polled.run({"vm", "create", "web1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gorva: try later\n");
}

// The flag in the message depends on the fixed order size, cpus, memory, image, agents, desktop.
// In the third case --desktop and --image come first on the command line, but --cpus is named.
TEST(VMCreate, FromSnapshotRefusesTheSnapshotsOwnOptionsBeforeAnyCall) {
  struct Case {
    std::vector<std::string> words;
    std::string flag;
  } cases[] = {
      {{"--agent", "claude"}, "--agent"},
      {{"--size", "mid"}, "--size"},
      {{"--desktop", "--image", "x", "--cpus", "2"}, "--cpus"},
      {{"--desktop", "--agent", "pi", "--image", "x"}, "--image"},
      {{"--memory", "3G", "--desktop"}, "--memory"},
      {{"--desktop"}, "--desktop"},
  };
  for (const auto& c : cases) {
    Harness h;
    std::vector<std::string> words{"vm", "create", "web1", "--from", "s1"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto r = h.run(words);
    EXPECT_EQ(r.code, 1) << c.flag;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "gorva: " + c.flag +
                         ": a VM from a snapshot gets its size, image, agents and desktop from the snapshot. Do not "
                         "give " +
                         c.flag + " with --from\n");
    // The refusal has to come before the create is sent, or a VM could be made from options that
    // the user was told are not allowed.
    EXPECT_TRUE(h.backend->sent.empty());
  }
}

// The warning goes to the error stream and leaves the record on the normal output as it is. Unlike
// create, cp prints no connect line. The poll asks for the new VM, web2, and not for the source.
TEST(VMCopy, WarnsThenCopies) {
  Harness h;
  h.backend->expect({"cp", {{"idle", "1h"}, {"name", "web2"}, {"source", "web1"}}, ""}, vmRecord("web2", "creating"));
  h.backend->expect({"info", {{"name", "web2"}}, ""}, vmRecord("web2", "awake"));
  auto r = h.run({"vm", "cp", "web1", "web2", "--idle", "1h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, shortVM("web2", "awake", "copied from web1 in 0.0s"));
  EXPECT_EQ(r.err,
            "vm cp is deprecated: use gorva snapshot create <source> <snapshot>, then gorva vm create <name> --from "
            "<snapshot>\n");
}

// The old name shows in the note alone. The hints for gorva port ls and gorva vm update have to
// use web3, since web1 no longer names the VM.
TEST(VMRename, PrintsTheNewNamesConsequences) {
  Harness h;
  h.backend->expect({"rename", {{"name", "web1"}, {"new_name", "web3"}}, ""}, vmRecord("web3", "awake"));
  auto r = h.run({"vm", "rename", "web1", "web3"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "web3: awake (renamed from web1)\n"
                   "  size      1cpu/2G, disk 10 GB\n"
                   "  ssh       web3.acme.gorva.cloud\n"
                   "\n"
                   "  The old SSH name and the old URLs of its public ports stop working (gorva port ls web3 shows the "
                   "new URLs). The host name in the VM changes in a few seconds, or at the wake of a sleeping VM. A VM "
                   "from an older image gets it after gorva vm update web3, or at its next boot.\n");
}

// The message repeats the name as it was typed, capital letter included, because no call was made
// that could give another form.
TEST(VMRm, RefusesWithoutYes) {
  Harness h;
  auto r = h.run({"vm", "rm", "Web1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gorva: this deletes Web1 and its disk for good; repeat with --yes\n");
  EXPECT_TRUE(h.backend->sent.empty());
}

// Runs the lookup before the delete through its ways to fail. In each case the VM is still deleted
// with code 0 and nothing goes to the error stream; a doubt costs the note and no more.
TEST(VMRm, NotesWhatHappensToTheBackups) {
  using Answer = std::expected<Value, Failure>;
  // Stands for a service that fails to answer, first for info and then for backups.
  const Answer down = std::unexpected(common::Error{"unavailable", "down"});
  const std::string erase = "Gorva erases its backups within a few minutes. The storage deletes the last copies within "
                            "7 days.\n";
  const std::string keep = "Its backups stay 7 days, then Gorva erases them. The storage deletes the last copies 7 "
                           "days after that.\n";
  struct Case {
    std::string name;
    Answer info;
    std::optional<Answer> backups;  // none: not asked
    std::string note;
  } cases[] = {
      {"erase", json(R"({"after_delete":"erase"})"), json(R"({"enabled":true,"backups":[{"id":1}]})"), erase},
      {"keep", json(R"({"after_delete":"keep-7d"})"), json(R"({"enabled":"yes","backups":[1]})"), keep},
      {"info fails", down, std::nullopt, ""},
      {"no policy", json(R"({"name":"web1"})"), std::nullopt, ""},
      {"a policy that is not a text", json(R"({"after_delete":7})"), std::nullopt, ""},
      {"an unknown policy", json(R"({"after_delete":"later"})"), json(R"({"enabled":true,"backups":[1]})"), ""},
      {"backups fails", json(R"({"after_delete":"erase"})"), down, ""},
      {"backups off on the box", json(R"({"after_delete":"erase"})"), json(R"({"enabled":false,"backups":[1]})"), ""},
      {"no backups", json(R"({"after_delete":"erase"})"), json(R"({"enabled":true,"backups":[]})"), ""},
      {"a listing of the wrong shape", json(R"({"after_delete":"erase"})"), json(R"([true,[1]])"), ""},
  };
  for (const auto& c : cases) {
    Harness h;
    h.backend->expect({"info", {{"name", "web1"}}, "acme"}, c.info);
    // Scripted only where the policy is a text that is not empty. In the other cases rm follows
    // info directly.
    if (c.backups) h.backend->expect({"backups", {{"name", "web1"}}, "acme"}, *c.backups);
    // The empty answer shows that rm does not read it: the name in the output is the one from the
    // command line.
    h.backend->expect({"rm", {{"name", "web1"}}, "acme"}, Value());
    auto r = h.run({"vm", "rm", "web1", "--yes", "--tenant", "acme"});
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, "web1: deleted\n" + c.note) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// By the time rm fails, the erase policy is already known. The note must still not appear, since
// it would speak of a delete that did not happen.
TEST(VMRm, AFailedDeletePrintsNothing) {
  Harness h;
  h.backend->expect({"info", {{"name", "web1"}}, ""}, json(R"({"after_delete":"erase"})"));
  h.backend->expect({"backups", {{"name", "web1"}}, ""}, json(R"({"enabled":true,"backups":[1]})"));
  h.backend->expect({"rm", {{"name", "web1"}}, ""}, std::unexpected(common::Error{"conflict", "web1 is busy"}));
  auto r = h.run({"vm", "rm", "web1", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gorva: web1 is busy\n");
}

// One call for each case, with the exact arguments. resize sends restart as false when the flag is
// missing, and "+2" arrives as the integer 2. set turns on and off into booleans and leaves an
// empty --idle out. An empty tenant adds no --tenant to the hint for gorva access.
TEST(VMVerbs, OpsArgumentsAndOutput) {
  struct Case {
    std::vector<std::string> words;
    std::string op;
    Map sent;
    std::string tenant;
    Value answer;
    std::string out;
    std::string err;
  } cases[] = {
      {{"resize", "web1", "--size", "large"}, "resize", {{"name", "web1"}, {"restart", false}, {"size", "large"}}, "",
       vmRecord("web1", "awake"), shortVM("web1", "awake", "resized"), ""},
      {{"resize", "web1", "--cpus", "+2", "--memory", "3G", "--restart"},
       "resize",
       {{"cpus", std::int64_t{2}}, {"memory", "3G"}, {"name", "web1"}, {"restart", true}},
       "",
       vmRecord("web1", "booting"),
       shortVM("web1", "booting", "resized"),
       ""},
      {{"set", "web1", "--role", "none", "--tenant", "acme"},
       "set",
       {{"name", "web1"}, {"role", "none"}},
       "acme",
       vmRecord("web1", "awake"),
       "web1: awake\n  size      1cpu/2G, disk 10 GB\n  ssh       web1.acme.gorva.cloud\n",
       "use: gorva access revoke vm web1 --tenant acme\n"},
      {{"set", "web1", "--role", "contributor", "--tenant", ""},
       "set",
       {{"name", "web1"}, {"role", "contributor"}},
       "",
       vmRecord("web1", "awake"),
       "web1: awake\n  size      1cpu/2G, disk 10 GB\n  ssh       web1.acme.gorva.cloud\n",
       "use: gorva access grant vm web1 --role contributor\n"},
      {{"set", "web1", "--backup", "off", "--wake-on-chat", "on", "--wake-on-cron", "off", "--after-delete", "erase",
        "--sleep", "auto", "--idle", "20m", "--delete-in", "never"},
       "set",
       {{"after_delete", "erase"},
        {"backup", false},
        {"delete_in", "never"},
        {"idle", "20m"},
        {"name", "web1"},
        {"sleep", "auto"},
        {"wake_on_chat", true},
        {"wake_on_cron", false}},
       "",
       vmRecord("web1", "awake"),
       "web1: awake\n  size      1cpu/2G, disk 10 GB\n  ssh       web1.acme.gorva.cloud\n",
       ""},
      {{"set", "web1", "--idle", ""}, "set", {{"name", "web1"}}, "", vmRecord("web1", "awake"),
       "web1: awake\n  size      1cpu/2G, disk 10 GB\n  ssh       web1.acme.gorva.cloud\n", ""},
      {{"sleep", "web1"}, "sleep", {{"name", "web1"}}, "", vmRecord("web1", "asleep"), "web1: asleep in 0.00s\n", ""},
      {{"wake", "web1"}, "wake", {{"name", "web1"}}, "",
       json(R"({"name":"web1","state":"awake","woke_by":"ssh","wake_ms":812})"),
       "web1: awake in 0.00s  (ssh, 812 ms on the host)\n", ""},
      {{"wake", "web1"}, "wake", {{"name", "web1"}}, "", json(R"({"name":"web1","state":"awake","woke_by":""})"),
       "web1: awake in 0.00s\n", ""},
      {{"wake", "web1"}, "wake", {{"name", "web1"}}, "", json("[]"), "None: None in 0.00s\n", ""},
      {{"restart", "web1"}, "restart", {{"name", "web1"}}, "", vmRecord("web1", "booting"),
       shortVM("web1", "booting", "restarted in 0.0s"), ""},
  };
  for (const auto& c : cases) {
    Harness h;
    // The hint for --role stands in err while the set call is still expected here with the role in
    // it: the hint does not replace the call.
    h.backend->expect({c.op, c.sent, c.tenant}, c.answer);
    std::vector<std::string> words{"vm"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto r = h.run(words);
    std::string name = common::Join(words, " ");
    EXPECT_EQ(r.code, 0) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

// An error of the op has to be the one line that is printed, with no record and no time. create,
// cp and rm are not in this list, as they make further calls.
TEST(VMVerbs, ErrorsOfTheOpPrintNothingElse) {
  for (const char* verb : {"rename", "resize", "set", "sleep", "wake", "restart"}) {
    Harness h;
    std::vector<std::string> words{"vm", verb, "web1"};
    Map sent{{"name", "web1"}};
    // rename needs a second word, or the parser would refuse the command before any call was made.
    if (std::string_view(verb) == "rename") {
      words.push_back("web2");
      sent["new_name"] = "web2";
    }
    // Has to be in the expected arguments because resize sends this key even when the flag is not
    // given.
    if (std::string_view(verb) == "resize") sent["restart"] = false;
    h.backend->expect({verb, sent, ""}, std::unexpected(common::Error{"not_found", "no VM web1"}));
    auto r = h.run(words);
    EXPECT_EQ(r.code, 1) << verb;
    EXPECT_EQ(r.out, "") << verb;
    EXPECT_EQ(r.err, "gorva: no VM web1\n") << verb;
  }
}

// The words do parse, so the exit code is 1 and not the 2 of a usage error. No call is scripted,
// since the answer is given without the service.
TEST(VMVerbs, UpdateAndUsageAreNotInThisBuild) {
  for (std::vector<std::string> words : {std::vector<std::string>{"vm", "update", "web1"},
                                         std::vector<std::string>{"vm", "usage", "--range", "week"}}) {
    Harness h;
    auto r = h.run(words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, notACommand);
  }
}

// Each refusal has its own kind of error as well as its text: a CliError for the use inside a VM,
// an Error for a host that ssh cannot take, and the service's own error passed on unchanged. Since
// errors are compared whole, a change of kind fails the test too.
TEST(VMForSSH, FindsTheVMOrRefuses) {
  using Answer = std::expected<Value, Failure>;
  struct Case {
    std::string name;
    bool inVM;
    std::optional<Answer> answer;  // none: nothing is called
    std::optional<Failure> want;   // none: the record comes back
  } cases[] = {
      {"inside a VM", true, std::nullopt,
       Failure{CliError{"gorva screen uses ssh to the VM: run it on your computer"}}},
      {"a host", false, json(R"({"name":"web1","ssh":"web1.acme.gorva.cloud"})"), std::nullopt},
      {"no host", false, json(R"({"name":"web1"})"),
       Failure{Error::error("the service gave the VM web1 no SSH host name that ssh can use: 'None'; see: gorva vm "
                            "info web1")}},
      {"an empty host", false, json(R"({"ssh":""})"),
       Failure{Error::error(
           "the service gave the VM web1 no SSH host name that ssh can use: ''; see: gorva vm info web1")}},
      {"a host ssh would read as an option", false, json(R"({"ssh":"-oProxyCommand=touch x"})"),
       Failure{Error::error("the service gave the VM web1 no SSH host name that ssh can use: '-oProxyCommand=touch "
                            "x'; see: gorva vm info web1")}},
      {"a host that is not a text", false, json(R"({"ssh":["web1.acme.gorva.cloud"]})"),
       Failure{Error::error("the service gave the VM web1 no SSH host name that ssh can use: "
                            "'[\"web1.acme.gorva.cloud\"]'; see: gorva vm info web1")}},
      {"an answer that is not a map", false, json(R"(["web1"])"),
       Failure{Error::error("the service gave the VM web1 no SSH host name that ssh can use: 'None'; see: gorva vm "
                            "info web1")}},
      {"the call fails", false, Answer(std::unexpected(common::Error{"not_found", "no VM web1"})),
       Failure{common::Error{"not_found", "no VM web1"}}},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv env;
    // Set or unset in each case, so the result does not depend on whether the variable exists
    // where the tests run.
    if (c.inVM)
      env.set("GORVA_GW_KEY", "SHA256:vm");
    else
      env.unset("GORVA_GW_KEY");
    // No Harness here: vmForSSH reads just Parsed, the environment and Call, and filling these by
    // hand lets the test compare the returned error itself and not its printed text.
    runner r;
    // The first word ends up in the message for the use inside a VM, which is why that case
    // expects "gorva screen".
    r.Parsed.Path = {"screen", "open"};
    r.Parsed.Values["name"] = {"web1"};
    int calls = 0;
    r.Call = [&](std::string_view op, const Map& args) -> Answer {
      ++calls;
      EXPECT_EQ(op, "info");
      EXPECT_EQ(common::Encode(args), R"({"name":"web1"})");
      // The empty value is for a call that should not have come. The lambda still has to return
      // something; the count below then reports the mistake.
      return c.answer ? *c.answer : Answer(Value());
    };
    auto got = r.vmForSSH();
    // Zero calls for the case inside a VM shows that the refusal comes before the lookup. The
    // others make one call, also when it fails, so there is no second try.
    EXPECT_EQ(calls, c.answer ? 1 : 0) << c.name;
    if (c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      // The record comes back with its host unchanged, ready for the caller to hand to ssh.
      EXPECT_EQ(Str((*got)["ssh"]), "web1.acme.gorva.cloud");
    }
  }
}

}  // namespace
}  // namespace gorva::app
