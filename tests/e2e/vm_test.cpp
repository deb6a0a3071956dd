// The vm commands of the real gorva binary against gorva-sim: a VM made, listed, changed and
// deleted, with the SSH settings file following it.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "common/json.hpp"
#include "harness.hpp"
#include "sshconfig/sshconfig.hpp"

namespace gorva::e2e {
namespace {

struct VMs : Account {
  using Account::Account;
  RunResult gorva(const std::vector<std::string>& args) const { return Account::gorva(args, {}, 20s); }
  std::string conf() const {
    std::ifstream f(home.dir() + "/.ssh/gorva.conf");
    return {std::istreambuf_iterator<char>(f), {}};
  }
};

// Ages change from run to run; the layout does not.
std::string ages(const std::string& text) { return std::regex_replace(text, std::regex(R"(\d+(\.\d+)?s)"), "Ns"); }

TEST(VMEndToEnd, CreateListDelete) {
  VMs c(R"(,"vm_clock":{"step_ms":300})");
  // The block a login writes; the VM commands keep its names in step.
  auto block = sshconfig::Write("acme", "gorva.cloud", "ssh.gorva.cloud", c.home.keyPath(), c.home.dir() + "/.ssh");
  ASSERT_TRUE(block) << block.error();
  EXPECT_EQ(c.conf().find("web1.acme"), std::string::npos);

  auto r = c.gorva({"vm", "create", "web1", "--idle", "30m"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("web1: awake (created in ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n  connect   ssh web1.acme.gorva.cloud\n")) << r.out;
  EXPECT_NE(r.out.find("\n  sleep     auto, after 30 quiet min\n"), std::string::npos) << r.out;
  // The VM came up in steps, so the client polled before it was awake.
  std::vector<std::string> ops = c.ops();
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(ops.front(), "create");
  EXPECT_EQ(ops[1], "info");
  EXPECT_EQ(ops.back(), "ls");
  EXPECT_NE(c.conf().find(" web1.acme.gorva.cloud"), std::string::npos) << c.conf();

  r = c.gorva({"vm", "ls"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ages(r.out),
            "NAME  STATE  SINCE   SIZE     DISK  SLEEP  ACTIVE  AGENTS\n"
            "web1  awake  Ns ago  1cpu/2G  10G   auto   Ns ago  -\n");

  r = c.gorva({"vm", "rm", "web1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "gorva: this deletes web1 and its disk for good; repeat with --yes\n");

  r = c.gorva({"vm", "rm", "web1", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "web1: deleted\n");
  EXPECT_EQ(c.conf().find("web1.acme"), std::string::npos) << c.conf();

  r = c.gorva({"vm", "ls"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "no VMs yet. Try: gorva vm create web1\n");
}

TEST(VMEndToEnd, AFailedCreation) {
  VMs c(R"(,"vm_clock":{"fail_next":"no room on any box"})");
  auto r = c.gorva({"vm", "create", "web1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gorva: web1: no room on any box. Remove it with: gorva vm rm web1\n");
  r = c.gorva({"vm", "info", "web1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("  note      no room on any box\n"), std::string::npos) << r.out;
  // Only the next creation fails.
  r = c.gorva({"vm", "create", "web2"});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST(VMEndToEnd, Lifecycle) {
  VMs c;
  ASSERT_EQ(c.gorva({"vm", "create", "web1", "--agent", "claude"}).code, 0);
  struct Step {
    std::vector<std::string> words;
    int code;
    std::string out;  // ages as Ns; empty: only the first line is checked
    std::string err;
  } steps[] = {
      {{"vm", "sleep", "web1"}, 0, "web1: asleep in Ns\n", ""},
      {{"vm", "sleep", "web1"}, 0, "web1: asleep in Ns\n", ""},
      {{"vm", "wake", "web1"}, 0, "web1: awake in Ns  (cli, 328 ms on the host)\n", ""},
      {{"vm", "resize", "web1", "--size", "mid"}, 1, "", "gorva: web1 is awake: a resize restarts it; add --restart\n"},
      {{"vm", "resize", "web1", "--size", "mid", "--restart"}, 0, "web1: awake (resized)\n", ""},
      {{"vm", "set", "web1", "--backup", "off", "--after-delete", "erase"}, 0, "web1: awake\n", ""},
      {{"vm", "restart", "web1"}, 0, "web1: awake (restarted in Ns)\n", ""},
      {{"vm", "rename", "web1", "web2"}, 0, "web2: awake (renamed from web1)\n", ""},
      {{"vm", "crons", "web2"}, 0, "no crons\n", ""},
      {{"vm", "info", "web1"}, 1, "", "gorva: no VM web1 in acme\n"},
  };
  for (const auto& s : steps) {
    auto r = c.gorva(s.words);
    std::string name = fmt::format("{}", fmt::join(s.words, " "));
    EXPECT_EQ(r.code, s.code) << name << ": " << r.err;
    EXPECT_EQ(r.err, s.err) << name;
    std::string first = ages(r.out.substr(0, r.out.find('\n') + 1));
    EXPECT_EQ(first, s.out) << name << "\n" << r.out;
  }
  auto r = c.gorva({"vm", "info", "web2"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* line : {"  size      2cpu/4G, disk 20 GB\n", "  ssh       web2.acme.gorva.cloud\n",
                           "  agents    claude\n", "  backup    off, after delete: erase within minutes\n",
                           "  memory    not saved\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_NE(r.out.find("  rename  from web1\n"), std::string::npos) << r.out;
}

TEST(VMEndToEnd, DeleteNotesTheBackupsThatGo) {
  VMs c(R"(,"vms":[{"name":"db","tenant":"acme","backups":2,"after_delete":"erase"},)"
        R"({"name":"old","tenant":"acme","backups":1}]})");
  auto r = c.gorva({"vm", "rm", "db", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "db: deleted\n"
            "Gorva erases its backups within a few minutes. The storage deletes the last copies within 7 days.\n");
  r = c.gorva({"vm", "rm", "old", "--yes"});
  EXPECT_EQ(r.out,
            "old: deleted\n"
            "Its backups stay 7 days, then Gorva erases them. The storage deletes the last copies 7 days after "
            "that.\n");
}

TEST(VMEndToEnd, FromASnapshot) {
  VMs c(R"(,"snapshots":[{"tenant":"acme","name":"base","state":"ready","vcpus":2,"mem_mib":4096,"disk_gb":20}]})");
  auto r = c.gorva({"vm", "create", "web3", "--from", "base"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("web3: awake (created from snapshot base in ")) << r.out;
  EXPECT_NE(r.out.find("\n  size      2cpu/4G, disk 20 GB\n"), std::string::npos) << r.out;
  r = c.gorva({"vm", "create", "web4", "--from", "none"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "gorva: no snapshot none in acme\n");
  // The snapshot's own options are refused before any call.
  r = c.gorva({"vm", "create", "web4", "--from", "base", "--size", "xl"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("gorva: --size: a VM from a snapshot")) << r.err;
}

TEST(VMEndToEnd, TheTestMovesTheVMClock) {
  VMs c(R"(,"vm_clock":{"step_ms":3600000},"vms":[{"name":"slow","tenant":"acme","state":"booting"}]})");
  auto r = c.gorva({"vm", "info", "slow"});
  EXPECT_TRUE(r.out.starts_with("slow: booting\n")) << r.out << r.err;
  c.sim.seed(R"({"vm_clock":{"advance_ms":3600000}})");
  r = c.gorva({"vm", "info", "slow"});
  EXPECT_TRUE(r.out.starts_with("slow: awake\n")) << r.out << r.err;
}

}  // namespace
}  // namespace gorva::e2e
