// vm exec, vm logs, vm metrics and the snapshot commands of the real gorva binary against
// gorva-sim: exit codes through the process, streams byte for byte, the upload followed to its end.

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/render.hpp"
#include "harness.hpp"

namespace gorva::e2e {
namespace {

// ann's VM web1 in acme; extra adds to the seed (a leading comma and keys).
struct Box : Account {
  explicit Box(const std::string& extra = "") : Account(R"(,"vms":[{"name":"web1","tenant":"acme"}])" + extra) {}
  // Hides Account::gorva to add the time zone. The child gets only the variables handed to it, so
  // the zone has to be passed in, and UTC as the default keeps the printed times the same from one
  // machine to another.
  RunResult gorva(const std::vector<std::string>& args, const std::string& tz = "UTC") const {
    return Account::gorva(args, {{"TZ", tz}});
  }
};

// Comparing the encoded text checks a whole argument map at once: a missing or an unexpected key
// fails too. The expected strings list their keys in alphabetical order.
std::string json(const common::Value& v) { return common::Encode(v); }

TEST(ExecEndToEnd, ExitCodesAndStreams) {
  Box b(R"(,"vm_data":[{"tenant":"acme","vm":"web1","files":{"notes.txt":"line one\nline two"}}])");
  // Order matters here: the checks after the loop find a command in the sim's log by its row. The
  // row with sleep 61 must end within the 30 s that one run may take, so it holds only while the
  // sim does not really wait out the 60 s.
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--", "echo", "hello", "world"}, 0, "hello world\n", ""},
      {{"--", "exit", "3"}, 3, "", ""},
      {{"--", "exit", "255"}, 255, "", ""},
      // The exit status cannot hold 300: 1, never the wrapped 44.
      {{"--", "exit", "300"}, 1, "", ""},
      {{"cat", "notes.txt"}, 0, "line one\nline two", ""},
      {{"cat", "nope"}, 1, "", "cat: nope: No such file or directory\n"},
      {{"--timeout", "2", "--", "sleep", "5"}, 124, "", "gorva: the command ran out of time after 2 s, and Gorva stopped it\n"},
      {{"sleep", "61"}, 124, "", "gorva: the command ran out of time after 60 s, and Gorva stopped it\n"},
      {{"sleep", "1"}, 0, "", ""},
      {{"--timeout", "301", "true"}, 1, "", "gorva: the timeout is 1 to 300 seconds, not 301\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words{"vm", "exec", "web1"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    RunResult r = b.gorva(words);
    std::string name = ::testing::PrintToString(c.words);
    EXPECT_EQ(r.code, c.code) << name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
  // The sim logged one call for each row, the refused timeout of 301 included, so the client sends
  // that value and does not stop it on its own. ASSERT guards the indexes below.
  auto execs = b.sent("exec");
  ASSERT_EQ(execs.size(), std::size(cases));
  // Row 1 was -- exit 3: the -- is dropped, the words are joined by spaces, and no timeout key
  // goes out when the option is absent.
  EXPECT_EQ(json(execs[1]), R"({"command":"exit 3","name":"web1"})");
  EXPECT_EQ(json(execs[6]), R"({"command":"sleep 5","name":"web1","timeout":2})");
}

TEST(ExecEndToEnd, LongOutputKeepsItsEnd) {
  Box b;
  // seq prints 588895 bytes here, more than twice the 262144 that are kept, so the start is lost
  // and the first line left may be a partial one. The exit code stays that of the command, and the
  // notice goes to stderr so that stdout holds nothing but output.
  RunResult r = b.gorva({"vm", "exec", "web1", "seq", "100000"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.size(), 256u * 1024);
  EXPECT_TRUE(r.out.ends_with("\n99999\n100000\n"));
  EXPECT_EQ(r.err, "gorva: the output was longer than 256 KiB for a stream: it shows only the end\n");
}

TEST(ExecEndToEnd, ServiceErrorsAreOneLine) {
  Box b;
  RunResult r = b.gorva({"vm", "exec", "web2", "true"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gorva: no VM web2 in acme\n");
}

TEST(LogsEndToEnd, LastLines) {
  Box b(R"(,"vm_data":[{"tenant":"acme","vm":"web1","console":["boot","net up","ready"]}])");
  RunResult r = b.gorva({"vm", "logs", "web1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "boot\nnet up\nready\n");
  r = b.gorva({"vm", "logs", "web1", "-n", "2"});
  EXPECT_EQ(r.out, "net up\nready\n");
  // Sent to the sim like the valid ones, which is why three calls are expected below; the first of
  // them shows the default of 100 lines.
  r = b.gorva({"vm", "logs", "web1", "--lines", "0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "gorva: lines is 1 to 10000, not 0\n");
  auto logs = b.sent("logs");
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(json(logs[0]), R"({"lines":100,"name":"web1"})");
  EXPECT_EQ(json(logs[1]), R"({"lines":2,"name":"web1"})");
}

TEST(MetricsEndToEnd, RowsPartsAndCalls) {
  // The expected table follows from these numbers: 1700000000 is 22:13 in UTC, 1073741824 bytes
  // are 1.0 GB (units of 1024), and the COST column is memory plus disk, 0.0004 + 0.0001 =
  // $0.0005, with the model's 0.25 kept in LLM-COST.
  Box b(R"(,"vm_data":[{"tenant":"acme","vm":"web1",)"
        R"("rows":[{"at":1700000000,"state":"awake","cpu_pct":7.5,"ram_used":1073741824,"ram_total":2147483648,)"
        R"("disk_used":2147483648,"disk_total":10737418240,"net_in":2048,"net_out":100,"memory_cost":0.0004,)"
        R"("disk_cost":0.0001,"memory_gb_hours":0.1,"llm_cost":0.25,)"
        R"("models":[{"provider":"anthropic","model":"claude-x","cost":0.25,"input_tokens":900,"output_tokens":100}]}],)"
        R"("llm":[{"agent":"claude","provider":"anthropic","model":"claude-x","calls":2,"input_tokens":900,)"
        R"("cache_read_tokens":0,"output_tokens":100,"cost":0.25,"billing":"api"}]}])");
  RunResult r = b.gorva({"vm", "metrics", "web1", "--since", "2h", "--parts"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The span's ends are the sim's clock; the rows are as seeded.
  std::string head = r.out.substr(0, r.out.find('\n') + 1);
  EXPECT_TRUE(std::regex_match(head, std::regex(R"(web1: from \d{4}-\d\d-\d\d \d\d:\d\d to \d\d:\d\d, one row each 5 minutes\n)")))
      << head;
  EXPECT_EQ(r.out.substr(head.size()),
            "TIME   STATE  CPU   RAM            DISK            NET-IN  NET-OUT  COST     LLM-COST\n"
            "22:13  awake  7.5%  1.0 of 2.0 GB  2.0 of 10.0 GB  2.0 KB  100 B    $0.0005  $0.2500\n"
            "\nParts of the cost:\n"
            "TIME   PART                COST     USE\n"
            "22:13  memory              $0.0004  0.10 GB-hours\n"
            "22:13  anthropic/claude-x  $0.2500  900 in, 100 out\n"
            "\nLLM calls:\n"
            "AGENT   PROVIDER   MODEL     CALLS  INPUT  CACHED  OUTPUT  COST\n"
            "claude  anthropic  claude-x  2      900    0       100     $0.2500\n");

  // A zone with a half hour in its offset shows that minutes are sent: 5 h 30 min is 330.
  r = b.gorva({"vm", "metrics", "web1"}, "Asia/Kolkata");
  ASSERT_EQ(r.code, 0) << r.err;
  auto calls = b.sent("metrics");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(common::Int(calls[0]["utc_offset"]), 0);
  // 2h is 7200 s before the client's clock. The test reads the clock later than the client did,
  // after another whole run, hence the 30 s of slack.
  EXPECT_NEAR(static_cast<double>(UnixNow() - 7200 - common::Int(calls[0]["since"])), 0, 30);
  // Without --since the key is left out, so the client names no start.
  EXPECT_EQ(json(calls[1]), R"({"name":"web1","utc_offset":330})");
}

TEST(SnapshotEndToEnd, CreateWaitsListDeletes) {
  Box b(R"(,"snapshot_uploads":{"polls":1})");
  RunResult r = b.gorva({"snapshot", "create", "web1", "base", "--note", "before the upgrade"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(std::regex_replace(r.out, std::regex(R"(ready in \d+\.\ds)"), "ready in N.Ns"),
            "base: uploading the disk of web1. web1 does not stop.\n"
            "base: ready in N.Ns. 1.2 GB of data, 1.2 GB uploaded.\n"
            "Make a VM from it: gorva vm create <name> --from base\n");
  EXPECT_EQ(r.err, "");
  // One poll, after the 2 s wait.
  EXPECT_EQ(b.sent("snapshots").size(), 1u);
  EXPECT_EQ(json(b.sent("snapshot-create").at(0)), R"({"name":"base","note":"before the upgrade","vm":"web1"})");
  // [\s\S] also matches newlines, which a dot does not, so the pattern covers the whole output and
  // only the number remains, such as 2.0.
  double secs = std::stod(std::regex_replace(r.out, std::regex(R"([\s\S]*ready in (\d+\.\d)s[\s\S]*)"), "$1"));
  EXPECT_GE(secs, 2.0);

  r = b.gorva({"snapshot", "create", "web1", "later", "--no-wait"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "later: the upload of web1's disk started. See it with: gorva snapshot ls\n");

  r = b.gorva({"snapshot", "ls"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The replacement text is 16 characters long, like the date it replaces, so the columns stay
  // aligned. The newer snapshot comes first, and later is ready at the first listing after its
  // start, as base was at its first poll.
  EXPECT_EQ(std::regex_replace(r.out, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)"), "YYYY-MM-DD HH:MM"),
            "NAME   VM    PARENT  SIZE     DISK  DATA    CREATED (your clock)  STATE  NOTE\n"
            "later  web1  -       1cpu/2G  10G   1.2 GB  YYYY-MM-DD HH:MM      ready  -\n"
            "base   web1  -       1cpu/2G  10G   1.2 GB  YYYY-MM-DD HH:MM      ready  before the upgrade\n");

  r = b.gorva({"snapshot", "rm", "base"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "base: deleted. The VMs made from it keep their disks.\n");
  r = b.gorva({"snapshot", "rm", "base"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "gorva: no snapshot base in acme\n");
  b.gorva({"snapshot", "rm", "later"});
  r = b.gorva({"snapshot", "ls"});
  EXPECT_EQ(r.out, "no snapshots yet. Make one: gorva snapshot create <vm> <name>\n");
}

TEST(SnapshotEndToEnd, FailedUpload) {
  Box b(R"(,"snapshot_uploads":{"polls":0,"fail_next":"disk read error"})");
  RunResult r = b.gorva({"snapshot", "create", "web1", "bad"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gorva: snapshot bad failed: disk read error. Delete it with: gorva snapshot rm bad\n");
  // The answer to the create call already carried the failure, so the client did not poll.
  EXPECT_TRUE(b.sent("snapshots").empty());
  r = b.gorva({"snapshot", "ls"});
  EXPECT_EQ(r.code, 0);
  // The failed snapshot stays in the list, and listing it is no error: the exit code is 0 and the
  // reason follows on a line of its own.
  EXPECT_TRUE(r.out.ends_with("  failed  -\n! bad failed: disk read error\n")) << r.out;
}

TEST(SnapshotEndToEnd, NamesAndTheTenantsLimit) {
  Box b(R"(,"snapshot_uploads":{"polls":0})");
  // Ten snapshots fill the tenant. With --no-wait none of the runs spends time on waiting for its
  // upload.
  for (int i = 1; i <= 10; ++i) {
    RunResult r = b.gorva({"snapshot", "create", "web1", fmt::format("s{}", i), "--no-wait"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // acme is full by now, yet only s11 gets the message about the limit: a taken name, a malformed
  // name and an unknown VM are each reported ahead of it.
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"snapshot", "create", "web1", "s1"}, "gorva: the snapshot name s1 is taken in acme\n"},
      {{"snapshot", "create", "web1", "s11"},
       "gorva: acme has 10 snapshots, the most a tenant has: delete one first with gorva snapshot rm\n"},
      {{"snapshot", "create", "web1", "Bad_Name"},
       "gorva: a snapshot name is a-z, 0-9 and single hyphens, starting with a letter, at most 31 characters, not "
       "Bad_Name\n"},
      {{"snapshot", "create", "web9", "s12"}, "gorva: no VM web9 in acme\n"},
  };
  for (const auto& c : cases) {
    RunResult r = b.gorva(c.words);
    EXPECT_EQ(r.code, 1) << c.words[3];
    EXPECT_EQ(r.out, "") << c.words[3];
    EXPECT_EQ(r.err, c.err) << c.words[3];
  }
}

}  // namespace
}  // namespace gorva::e2e
