/*
 * Checks how tenantNames, runner::writeBlocks and runner::nameVMs turn the service's answers into
 * blocks in gorva.conf, and that unfit names stay out of it. The fixture points the home variables
 * at a temporary folder, collects the runner's output in two strings and answers its calls from a
 * fake backend, so results are read from real files, those strings and the recorded calls. A test
 * either queues an answer with expect before the runner asks, or passes the answer in by pointer,
 * and then that call is not made. The last tests run whole commands through Harness instead of a
 * bare runner.
 */
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/json.hpp"
#ifdef _WIN32
#include "common/win32.hpp"
#endif
#include "runner.hpp"
#include "sshconfig/sshconfig.hpp"
#include "testkit.hpp"

namespace gorva::app {
namespace {

using testkit::readFile;

namespace fs = std::filesystem;
using testkit::Harness;
using testkit::json;

// A path as gorva.conf holds it: with forward slashes on Windows, where ssh takes both.
std::string inConf(std::string path) {
  // Outside Windows a backslash is an ordinary character of a file name, so replacing it there
  // would name another file.
  if (sshconfig::BuildIsWindows())
    for (char& c : path)
      if (c == '\\') c = '/';
  return path;
}

// The text with its backslashes doubled, as a JSON text or Repr holds a Windows path.
std::string doubled(const std::string& text) {
  std::string out;
  // Each backslash becomes two and any other character is copied once, so C:\a gives C:\\a.
  for (char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// Takes the name already quoted and escaped, as common::Repr gives it: a line break inside a name
// shows as a backslash and an n, and the warning stays one line.
std::string warning(std::string_view reprOfName) {
  return "gorva: skipped a name from the service that is not a valid host name: " + std::string(reprOfName) + "\n";
}

// An absent or null "tenants" falls back to "tenant", but an empty list does not: it means no
// tenants, even with "tenant":"acme" beside it. Entries whose name is missing, empty or not a text
// are dropped one by one, so the second case keeps only b. An answer that is not a map gives an
// empty result.
TEST(TenantNames, Table) {
  struct Case {
    std::string answer;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"tenant":"acme","tenants":[{"name":"acme"},{"name":"beta","role":"owner"}]})", {"acme", "beta"}},
      {R"({"tenant":"acme","tenants":[{"name":""},{"role":"owner"},"x",{"name":7},{"name":null},{"name":"b"}]})",
       {"b"}},
      {R"({"tenant":"acme","tenants":[]})", {}},
      {R"({"tenant":"acme","tenants":null})", {"acme"}},
      {R"({"tenant":"acme"})", {"acme"}},
      {R"({"tenant":""})", {}},
      {R"({"tenant":null})", {}},
      {R"([1,2])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tenantNames(json(c.answer)), c.want) << c.answer;
}

// A home with HOME pointing at it, a strict fake service and a runner over both.
class SSHSetup : public ::testing::Test {
 protected:
  // The home variables must be set before any sshconfig call, since the tests pass an empty string
  // for the folder and expect the files under this home. The callbacks hold this fixture's address
  // and write straight into out, err and the backend.
  void SetUp() override {
    env.set("HOME", home.path().string());
    env.set("USERPROFILE", home.path().string());  // the home folder on Windows
    ssh = home.path() / ".ssh";
    r.Stdout = [this](std::string_view t) { out += t; };
    r.Stderr = [this](std::string_view t) { err += t; };
    r.Call = [this](std::string_view op, const Map& args) { return backend->Call(op, args, ""); };
    r.KeyPath = (ssh / "id_ed25519").string();
  }

  // Returns the account's Host line without its line break, or an empty string when there is no
  // such line. The search starts at the line break before Host, so the result begins at at + 1.
  // The dot after the account keeps acme from matching a longer name such as acme2.
  std::string hostLine(const std::string& account) {
    std::string text = readFile(ssh / "gorva.conf");
    std::size_t at = text.find("\nHost *." + account + ".");
    if (at == std::string::npos) return "";
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  }

  // ASSERT_TRUE leaves only this helper when a write fails; the failure is recorded, but the
  // calling test runs on.
  void withBlocks(const std::vector<std::string>& accounts) {
    for (const std::string& a : accounts) ASSERT_TRUE(sshconfig::Write(a, "gorva.cloud", "ssh.gorva.cloud", r.KeyPath, ""));
  }

  // Declared first, so it is destroyed last, after the runner, the backend and the temporary
  // folder.
  testkit::ScopedEnv env;
  testkit::TempDir home;
  fs::path ssh;
  std::shared_ptr<testkit::FakeBackend> backend = std::make_shared<testkit::FakeBackend>();
  runner r;
  std::string out, err;
};

// The usual answer to whoami here: two tenants, with the domain and gateway that writeBlocks needs
// before it can write a block.
const char* twoTenants =
    R"({"tenant":"acme","domain":"gorva.cloud","ssh_gateway":"ssh.gorva.cloud",
        "tenants":[{"name":"acme"},{"name":"beta"}]})";

// With no block and no force, writeBlocks returns before it asks whoami, so the empty path comes
// with no call sent and no .ssh folder made.
TEST_F(SSHSetup, NotForcedOnADeviceWithoutBlocksDoesNothing) {
  auto w = r.writeBlocks(nullptr, false);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, "");
  EXPECT_FALSE(fs::exists(ssh));
  EXPECT_TRUE(backend->sent.empty());
}

// The null pointer makes writeBlocks ask whoami itself. Both blocks go into one file, so the path
// returned for the last write is that of gorva.conf.
TEST_F(SSHSetup, ForcedWritesABlockForEveryTenant) {
  backend->expect({"whoami", {}, ""}, json(twoTenants));
  auto w = r.writeBlocks(nullptr, true);
  ASSERT_TRUE(w) << common::Text(w.error());
  EXPECT_EQ(*w, (ssh / "gorva.conf").string());
  EXPECT_EQ(sshconfig::Accounts(""), (std::vector<std::string>{"acme", "beta"}));
  if (!sshconfig::BuildIsWindows()) {
    EXPECT_EQ(common::Mode(ssh.string()), 0700u);
  }
  EXPECT_EQ(readFile(ssh / "config"), "Include ~/.ssh/gorva.conf\n");
  EXPECT_NE(readFile(ssh / "gorva.conf").find("    IdentityFile \"" + inConf(r.KeyPath) + "\"\n"), std::string::npos);
  EXPECT_EQ(err, "");
}

// The VM name in acme's block makes a rewrite visible: whoami carries no VM names, so a block
// written afresh from it would lose web1. The file must still begin with its old text, with beta's
// block after it.
TEST_F(SSHSetup, NotForcedAddsOnlyTheMissingTenants) {
  withBlocks({"acme"});
  ASSERT_FALSE(sshconfig::NameVMs("acme", {"web1"}, "").err);
  std::string acme = readFile(ssh / "gorva.conf");
  Value who = json(twoTenants);
  auto w = r.writeBlocks(&who, false);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (ssh / "gorva.conf").string());
  std::string text = readFile(ssh / "gorva.conf");
  EXPECT_TRUE(text.starts_with(acme)) << "acme's block stays as it was";
  EXPECT_EQ(sshconfig::Accounts(""), (std::vector<std::string>{"acme", "beta"}));

  // Every tenant has its block: nothing is written.
  w = r.writeBlocks(&who, false);
  // A success with an empty path means that there was nothing to do; an error would be the
  // unexpected side of the result.
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, "");
}

// The block for acme is needed for the first half: without it an unforced call returns early and
// never meets the error from whoami.
TEST_F(SSHSetup, WriteBlocksErrors) {
  withBlocks({"acme"});
  backend->expect({"whoami", {}, ""}, std::unexpected(common::Error{"unauthorized", "log in first"}));
  auto w = r.writeBlocks(nullptr, false);
  ASSERT_FALSE(w);
  EXPECT_EQ(common::Text(w.error()), "log in first");

  // The managed file cannot be read: the Write's error, nothing written over it.
  fs::remove(ssh / "gorva.conf");
  // A folder in the place of the file makes reading it fail whatever the user's rights are, which
  // removing the read permission would not do for root.
  fs::create_directories(ssh / "gorva.conf");
  Value who = json(twoTenants);
  // Forced, so the outcome does not depend on what Accounts finds in a folder: both checks of the
  // existing accounts are passed over and Write is reached.
  w = r.writeBlocks(&who, true);
  ASSERT_FALSE(w);
#ifdef _WIN32
  // ERROR_DIRECTORY_NOT_SUPPORTED: a folder does not open as a file there.
  EXPECT_EQ(w.error(), Failure(common::SysError{common::SystemMessage(336)}));
#else
  EXPECT_EQ(w.error(), Failure(common::SysError{"Is a directory"}));
#endif
}

// Names that would add an ssh setting or pass for an option must be refused one at a time: the
// good name acme, last in the list, still gets its block. The \n in the raw string is a JSON
// escape, so the parsed name holds a real line break. The path is doubled once for the JSON text
// and once more in the expected warning, as Repr escapes it too.
TEST_F(SSHSetup, HostileNamesAreSkippedWithAWarning) {
  fs::path pwned = home.path() / "pwned";
  Value who = json(R"({"domain":"gorva.cloud","ssh_gateway":"ssh.gorva.cloud","tenants":[
      {"name":"acme\n    ProxyCommand touch )" + doubled(pwned.string()) + R"("},
      {"name":"-oProxyCommand=touch )" + doubled(pwned.string()) + R"("},
      {"name":"acme"}]})");
  auto w = r.writeBlocks(&who, true);
  ASSERT_TRUE(w);
  EXPECT_EQ(err, warning("'acme\\n    ProxyCommand touch " + doubled(pwned.string()) + "'") +
                     warning("'-oProxyCommand=touch " + doubled(pwned.string()) + "'"));
  EXPECT_EQ(sshconfig::Accounts(""), std::vector<std::string>{"acme"});

  // Drops the warnings of the first half, as the callback only appends to err.
  err.clear();
  List vms = json(R"([{"tenant":"acme","name":"web1"},{"tenant":"acme","name":"web2\nProxyCommand touch x"},
                     {"tenant":"acme","name":"-oProxyCommand=touch x"},{"tenant":"acme","name":"a b"}])")
                 .list();
  // No call needs an answer here: acme, the one account with a block, is in the list, so nameVMs
  // does not ask whoami. The warnings follow the order of the list, and web1 is the one name left.
  r.nameVMs(&vms);
  EXPECT_EQ(err, warning("'web2\\nProxyCommand touch x'") + warning("'-oProxyCommand=touch x'") + warning("'a b'"));
  EXPECT_EQ(hostLine("acme"), "Host *.acme.gorva.cloud web1.acme.gorva.cloud");

  // Looks through each file in .ssh, so a refused name that ended up in config instead of
  // gorva.conf would be found too.
  for (const auto& e : fs::directory_iterator(ssh)) EXPECT_EQ(readFile(e.path()).find("touch"), std::string::npos) << e.path();

  // ssh sees gorva's own settings and nothing from those names.
  if (sshconfig::BuildIsWindows()) GTEST_SKIP() << "a Windows test program cannot run the Linux ssh";
  // The three hosts stand for a VM named in the block, one that only the wildcard matches, and one
  // outside the tenant. With -G ssh prints the settings it would use for the host and does not
  // connect; -F makes it read the test's config, not that of the account running the test.
  for (std::string host : {"web1.acme.gorva.cloud", "x.acme.gorva.cloud", "unrelated.example"}) {
    proc::Outcome o = proc::Run({"ssh", {"-G", host, "-F", (ssh / "config").string()}, "", true, std::chrono::seconds(20)});
    ASSERT_TRUE(o.ok()) << o.err;
    std::istringstream lines(o.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("proxycommand ")) continue;
      // A proxy command for unrelated.example would mean that a block reaches beyond its own
      // tenant's hosts.
      EXPECT_TRUE(host.ends_with(".acme.gorva.cloud")) << host << ": " << line;
      EXPECT_EQ(line.find("touch"), std::string::npos) << line;
      EXPECT_NE(line.find("gorva@ssh.gorva.cloud connect %h"), std::string::npos) << line;
    }
  }
  // Neither writing the files nor the ssh runs may have started the command in the names, which
  // would have created this file.
  EXPECT_FALSE(fs::exists(pwned));
}

// The domain and gateway are part of each block, so one bad value stops all of them, even with a
// valid tenant name. The last case has both wrong and expects two warnings, domain first:
// writeBlocks checks both before it gives up. The result is still a success with an empty path,
// not an error.
TEST_F(SSHSetup, HostileDomainOrGatewayWritesNothing) {
  struct Case {
    std::string answer, err;
  } cases[] = {
      {R"({"domain":"gorva.cloud\nHost *","ssh_gateway":"gw","tenants":[{"name":"acme"}]})",
       warning("'gorva.cloud\\nHost *'")},
      {R"({"domain":"gorva.cloud","ssh_gateway":"-oProxyCommand=x","tenants":[{"name":"acme"}]})",
       warning("'-oProxyCommand=x'")},
      {R"({"domain":"a;b","ssh_gateway":"c|d","tenants":[{"name":"acme"}]})", warning("'a;b'") + warning("'c|d'")},
  };
  for (const auto& c : cases) {
    err.clear();
    Value who = json(c.answer);
    auto w = r.writeBlocks(&who, true);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, "");
    EXPECT_EQ(err, c.err);
    EXPECT_FALSE(fs::exists(ssh / "gorva.conf"));
  }
}

// Without blocks there is nowhere to keep names, so nameVMs returns before it asks for the list.
TEST_F(SSHSetup, NameVMsWithoutBlocksAsksNothing) {
  r.nameVMs(nullptr);
  EXPECT_TRUE(backend->sent.empty());
  EXPECT_FALSE(fs::exists(ssh));
}

// The tenant other has no block and is passed over without a warning. The answer gives web2 before
// web1 and nameVMs keeps that order in its groups, so the sorted host line comes from
// sshconfig::NameVMs. Both accounts appear in the list, so whoami is not needed.
TEST_F(SSHSetup, NameVMsGroupsTheListByTenant) {
  withBlocks({"acme", "beta"});
  backend->expect({"ls", {}, ""}, json(R"([{"tenant":"beta","name":"db"},{"tenant":"acme","name":"web2"},
      {"tenant":"acme","name":"web1"},{"tenant":"other","name":"x"}])"));
  r.nameVMs(nullptr);
  EXPECT_EQ(hostLine("acme"), "Host *.acme.gorva.cloud web1.acme.gorva.cloud web2.acme.gorva.cloud");
  EXPECT_EQ(hostLine("beta"), "Host *.beta.gorva.cloud db.beta.gorva.cloud");
  EXPECT_EQ(err, "");
}

// The list alone cannot tell a tenant without VMs from one it does not cover. As beta has a block
// but no entry, nameVMs asks whoami, and the tenants named there get an empty group, which clears
// db.
TEST_F(SSHSetup, NameVMsCompletesTenantsWithoutVMs) {
  withBlocks({"acme", "beta"});
  ASSERT_FALSE(sshconfig::NameVMs("beta", {"db"}, "").err);
  // beta's last VM went: whoami names it, and its host line is the wildcard again.
  List vms = json(R"([{"tenant":"acme","name":"web1"}])").list();
  backend->expect({"whoami", {}, ""}, json(twoTenants));
  r.nameVMs(&vms);
  EXPECT_EQ(hostLine("acme"), "Host *.acme.gorva.cloud web1.acme.gorva.cloud");
  EXPECT_EQ(hostLine("beta"), "Host *.beta.gorva.cloud");
}

// A list fetched for one tenant says nothing about the others. With the tenant given as acme and
// an empty list, only acme gets an empty group; beta is in no group, so its block keeps db. No
// answer is queued because whoami is not asked.
TEST_F(SSHSetup, NameVMsWithATenantCompletesThatOneAlone) {
  withBlocks({"acme", "beta"});
  ASSERT_FALSE(sshconfig::NameVMs("acme", {"web1"}, "").err);
  ASSERT_FALSE(sshconfig::NameVMs("beta", {"db"}, "").err);
  r.Parsed.Values["tenant"] = {"acme"};
  List none;
  r.nameVMs(&none);
  EXPECT_EQ(hostLine("acme"), "Host *.acme.gorva.cloud");
  EXPECT_EQ(hostLine("beta"), "Host *.beta.gorva.cloud db.beta.gorva.cloud");
}

// Two ways to stop early. First ls fails. Then ls gives a map, which counts as an empty list, and
// the whoami that should confirm the tenants fails. Clearing acme's names on either would lose
// web1, so the file must stay byte for byte the same.
TEST_F(SSHSetup, NameVMsFailuresAreSilent) {
  withBlocks({"acme"});
  ASSERT_FALSE(sshconfig::NameVMs("acme", {"web1"}, "").err);
  std::string before = readFile(ssh / "gorva.conf");
  backend->expect({"ls", {}, ""}, std::unexpected(common::Error{"error", "down"}));
  r.nameVMs(nullptr);
  backend->expect({"ls", {}, ""}, json(R"({"not":"a list"})"));
  backend->expect({"whoami", {}, ""}, std::unexpected(common::Error{"error", "down"}));
  r.nameVMs(nullptr);
  EXPECT_EQ(readFile(ssh / "gorva.conf"), before);
  EXPECT_EQ(out + err, "");
}

// Through the real entry: the commands of the tenants keep the blocks in step.
TEST(SSHSetupCommands, TenantCommandsAddBlocksForNewTenants) {
  // Each case lists the words of a command and the calls it makes, in order. whoami passes its own
  // answer on to writeBlocks, so it makes one call; the other two must ask whoami after their own
  // call.
  struct Case {
    std::vector<std::string> words;
    std::vector<std::pair<testkit::Sent, Value>> calls;
  } cases[] = {
      {{"whoami"}, {{{"whoami", {}, ""}, json(twoTenants)}}},
      {{"tenant", "ls"},
       {{{"tenants", {}, ""}, json(R"([{"name":"acme"},{"name":"beta"}])")}, {{"whoami", {}, ""}, json(twoTenants)}}},
      {{"tenant", "create", "beta"},
       {{{"tenant-create", {{"name", "beta"}}, ""}, json("{}")}, {{"whoami", {}, ""}, json(twoTenants)}}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.env.set("GORVA_KEY", (h.home.path() / "k").string());
    // The block for acme must exist first, or writeBlocks would take this for a device without a
    // login and add nothing for beta.
    ASSERT_TRUE(sshconfig::Write("acme", "gorva.cloud", "ssh.gorva.cloud", "/k", ""));
    for (const auto& [sent, answer] : c.calls) h.backend->expect(sent, answer);
    auto res = h.run(c.words);
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(sshconfig::Accounts(""), (std::vector<std::string>{"acme", "beta"})) << c.words[0];
    // acme's block was written with the key /k, so this longer path shows that the new block takes
    // its key from GORVA_KEY.
    EXPECT_NE(readFile(h.home.path() / ".ssh/gorva.conf").find("IdentityFile \"" + inConf((h.home.path() / "k").string())),
              std::string::npos);
  }
}

TEST(SSHSetupCommands, EveryCommandRefreshesTheFile) {
  Harness h;
  fs::path ssh = h.home.path() / ".ssh";
  fs::create_directories(ssh);
  // A block without the User line that is expected further down, so that a refresh has something
  // to change.
  std::string older =
      "# >>> gorva account acme: gorva login writes this block again\n"
      "Host *.acme.gorva.cloud web1.acme.gorva.cloud\n"
      "    IdentityFile \"/k\"\n"
      "    HostKeyAlias ssh.gorva.cloud\n"
      "# <<< gorva account acme\n";
  std::ofstream(ssh / "gorva.conf", std::ios::binary) << older;
  h.backend->expect({"tenants", {}, ""}, json(R"([{"name":"acme"}])"));
  // No domain or gateway is needed: acme already has its block, so writeBlocks returns before it
  // reads them. The change below therefore comes from the command's own refresh of the file.
  h.backend->expect({"whoami", {}, ""}, json(R"({"tenant":"acme","tenants":[{"name":"acme"}]})"));
  auto res = h.run({"tenant", "ls"});
  EXPECT_EQ(res.code, 0) << res.err;
  std::string now = readFile(ssh / "gorva.conf");
  EXPECT_NE(now, older);
  // The marker and the Host line stay, with web1 in it, and the User line is put in right before
  // where IdentityFile stood.
  EXPECT_TRUE(now.starts_with(older.substr(0, older.find("    IdentityFile")) + "    User gorva\n")) << now;

  // version and config touch nothing.
  std::ofstream(ssh / "gorva.conf", std::ios::binary) << older;
  res = h.run({"version"});
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(readFile(ssh / "gorva.conf"), older);
}

}  // namespace
}  // namespace gorva::app
