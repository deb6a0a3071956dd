#include <gtest/gtest.h>

#include "build.hpp"
#include "main.hpp"
#include "testkit.hpp"

namespace gorva::app {
namespace {

using testkit::Harness;

TEST(Main, VersionPrintsStampAndTouchesNothing) {
  Harness h;
  auto r = h.run({"version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "gorva " + std::string(build::Version) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(h.home.path()));
}

TEST(Main, UserAgentNamesTheVersion) { EXPECT_EQ(UserAgent(), "gorva-cli/" + std::string(build::Version)); }

TEST(Main, OutcomesAndStreams) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string outPrefix;
    std::string errPrefix;
    std::string errSuffix;
  } cases[] = {
      {{"-h"}, 0, "usage: gorva [-h] <command> ...\n", "", ""},
      {{"version", "--help"}, 0, "usage: gorva version [-h]\n", "", ""},
      {{}, 2, "", "usage: gorva [-h] <command> ...\n", "gorva: error: the following arguments are required: <command>\n"},
      {{"nosuch"}, 2, "", "usage: gorva [-h] <command> ...\n", "gorva: error: argument <command>: invalid choice: 'nosuch' (choose from vm, tag, ci, snapshot, backup, port, device, key, api-key, screen, llm-proxy, agent-ops-policy, secret, credit, build, tenant, access, issue, login, logout, whoami, update, config, version, clipboard)\n"},
      {{"whoami", "--tenant", "acme"}, 2, "", "usage: gorva [-h] <command> ...\n", "gorva: error: unrecognized arguments: --tenant acme\n"},
      {{"--tenant", "acme", "vm"}, 2, "", "usage: gorva [-h] <command> ...\n", "gorva: error: argument <command>: invalid choice: 'acme' (choose from"},
      {{"version", "extra"}, 2, "", "usage: gorva [-h] <command> ...\n", "gorva: error: unrecognized arguments: extra\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto r = h.run(c.words);
    std::string name = ::testing::PrintToString(c.words);
    EXPECT_EQ(r.code, c.code) << name;
    EXPECT_TRUE(r.out.starts_with(c.outPrefix)) << name << "\n" << r.out;
    if (c.outPrefix.empty()) {
      EXPECT_EQ(r.out, "") << name;
    }
    EXPECT_TRUE(r.err.starts_with(c.errPrefix)) << name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.errSuffix), std::string::npos) << name << "\n" << r.err;
    if (c.errPrefix.empty()) {
      EXPECT_EQ(r.err, "") << name;
    }
  }
}

TEST(Main, HandlerErrorIsOneLineWithExitOne) {
  Harness h;
  // A noun whose verbs are not built yet.
  auto r = h.run({"credit"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gorva: gorva credit is not a command that gorva-gw answers\n");
}

}  // namespace
}  // namespace gorva::app
