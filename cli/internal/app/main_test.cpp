/*
 * Sends command lines through a Harness and checks the exit code and both output streams;
 * UserAgent is called directly. The cases fix the contract of the exit codes: 0 for success and
 * for help on standard output, 2 with a usage text on standard error for words that the parser
 * rejects, and 1 with a single line for an error from a handler. They also pin the help texts and
 * the list of commands, so a change to the command tree shows up here.
 */
#include <gtest/gtest.h>

#include "build.hpp"
#include "main.hpp"
#include "testkit.hpp"

namespace gorva::app {
namespace {

using testkit::Harness;

// The version command returns before the managed ssh settings are refreshed, so the home folder
// must stay empty. Moving the refresh above it in mainErr could break this.
TEST(Main, VersionPrintsStampAndTouchesNothing) {
  Harness h;
  auto r = h.run({"version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "gorva " + std::string(build::Version) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(h.home.path()));
}

// ssh runs this at every connection, so a line printed here would land in the user's session. Its
// early return in mainErr also comes before the refresh of the ssh settings, which keeps the home
// folder empty.
TEST(Main, ClipboardServeIsSilentAndTouchesNothing) {
  Harness h;
  auto r = h.run({"clipboard", "serve"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(h.home.path()));
}

// Built from build::Version rather than a fixed text, so a new version stamp does not break it.
TEST(Main, UserAgentNamesTheVersion) { EXPECT_EQ(UserAgent(), "gorva-cli/" + std::string(build::Version)); }

// A parse result that ends the program arrives as a common::Exit. mainCode prints its text on
// standard output for code 0 and on standard error for other codes, so help and usage errors take
// the same path to different streams. The "nosuch" case pins the full list of commands in order.
// That list holds device and clipboard, which the help below leaves out: both are accepted but not
// advertised.
TEST(Main, OutcomesAndStreams) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string outPrefix;
    std::string errPrefix;
    // Searched for anywhere in the error text, not just at its end: the 'acme' case stops in the
    // middle of the list of choices. In that case --tenant before the noun is not known as an
    // option, so its value is taken for the command.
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
    // A new harness for each command line, so that no files or settings carry over from the case
    // before.
    Harness h;
    auto r = h.run(c.words);
    std::string name = ::testing::PrintToString(c.words);
    EXPECT_EQ(r.code, c.code) << name;
    EXPECT_TRUE(r.out.starts_with(c.outPrefix)) << name << "\n" << r.out;
    // Every text starts with an empty prefix, so the check above proves nothing in that case. An
    // empty prefix therefore means that the stream must be empty.
    if (c.outPrefix.empty()) {
      EXPECT_EQ(r.out, "") << name;
    }
    EXPECT_TRUE(r.err.starts_with(c.errPrefix)) << name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.errSuffix), std::string::npos) << name << "\n" << r.err;
    // The same rule for standard error: a successful case must print nothing there.
    if (c.errPrefix.empty()) {
      EXPECT_EQ(r.err, "") << name;
    }
  }
}

// Compares whole texts, so a changed description, order or line break fails here. The wide case
// covers the top level of the tree, the narrow one the wrapping of a single verb.
TEST(Main, HelpTextsOfTheRealTree) {
  struct Case {
    // The value of COLUMNS, which sets where lines break. The text stays narrower than the value:
    // at 20, "message and exit" with its indent of 4 would fill exactly 20 columns, and it still
    // breaks before "exit". A word that is too long, such as the default address, is kept whole
    // and runs past the edge.
    std::string columns;
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {"80", {"-h"},
      "usage: gorva [-h] <command> ...\n"
      "\n"
      "Gorva Cloud: small VMs that sleep when idle. A command is a noun and a verb,\n"
      "for example: gorva vm create web1\n"
      "\n"
      "positional arguments:\n"
      "  <command>\n"
      "    vm                your VMs: create, rename, list, sleep, wake, restart,\n"
      "                      resize, delete\n"
      "    tag               tags that group your VMs, for example web or db: list\n"
      "                      them, create one, delete one, attach one to VMs, detach\n"
      "                      one. gorva vm ls --tag shows the VMs with a tag\n"
      "    ci                your CIs: each one deploys a GitHub repository to target\n"
      "                      VMs at each push: the VMs with a tag, or a list of VMs.\n"
      "                      Also the GitHub accounts that the CIs use\n"
      "    snapshot          copies of a VM's disk, to make new VMs from: create one,\n"
      "                      list them, delete one\n"
      "    backup            a VM's backups: list them, back up now, restore one,\n"
      "                      erase them\n"
      "    port              a VM's ports: list them, share one, stop sharing one\n"
      "    key               your SSH keys: list them, add one, remove one\n"
      "    api-key           API keys for programs outside Gorva: the REST API at\n"
      "                      https://api.gorva.cloud/v1. Send the key as\n"
      "                      Authorization: Bearer grv_..., or set GORVA_API_KEY for\n"
      "                      this CLI\n"
      "    screen            a VM's screen, which its agents use: watch it or take it\n"
      "                      over in a VNC viewer\n"
      "    llm-proxy         the proxy of the LLM requests from your VMs, which\n"
      "                      counts their tokens and cost (gorva vm metrics). It is\n"
      "                      on by default\n"
      "    agent-ops-policy  what each call of a Gorva MCP tool from an AI app\n"
      "                      (ChatGPT, Claude) does before it runs: allow, ask or\n"
      "                      deny\n"
      "    secret            your secrets, such as an API key or a GitHub token: your\n"
      "                      VMs use them, but cannot read them. Set one, list them,\n"
      "                      remove one, list the templates\n"
      "    credit            your prepaid credit: what is left, and a top-up\n"
      "    build             T3 Code in a VM with agents: code with its agents in\n"
      "                      this computer's browser\n"
      "    tenant            your tenants: list them, create one, delete one\n"
      "    access            who has a role in your tenants: list the roles, give\n"
      "                      one, take one away\n"
      "    issue             report a bug or a feature request to Gorva's developers,\n"
      "                      and read its state and their replies\n"
      "    login             log in this device: approve it in the workspace, then\n"
      "                      set up ssh to your VMs\n"
      "    logout            log out this device: remove its ssh settings for your\n"
      "                      VMs, and the key that gorva login made. Your user keeps\n"
      "                      the key\n"
      "    whoami            your tenants, your role in each, and the VM sizes\n"
      "    update            replace this CLI with the newest build. In a Gorva VM\n"
      "                      (with sudo), also Gorva's own tools in the VM\n"
      "    config            this device's settings: show them or set them\n"
      "    version           the CLI's version\n"
      "\n"
      "options:\n"
      "  -h, --help          show this help message and exit\n"},
      {"20", {"config", "set", "-h"},
      "usage: gorva config set [-h]\n"
      "                        [--api API]\n"
      "                        [--key KEY]\n"
      "\n"
      "options:\n"
      "  -h, --help\n"
      "    show this help\n"
      "    message and\n"
      "    exit\n"
      "  --api API\n"
      "    the address of\n"
      "    the Gorva API\n"
      "    (default\n"
      "    https://api.gorva.cloud)\n"
      "  --key KEY\n"
      "    the SSH key\n"
      "    that signs\n"
      "    your requests,\n"
      "    e.g.\n"
      "    ~/.ssh/id_ed25519\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    // Must be set before the run, as the help is laid out while the words are parsed.
    h.env.set("COLUMNS", c.columns);
    auto r = h.run(c.words);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.want) << c.columns;
    EXPECT_EQ(r.err, "");
  }
}

// The parser accepts credit, but run() in main.cpp has no branch for it and falls through to its
// last line. The test holds only while that is so.
TEST(Main, HandlerErrorIsOneLineWithExitOne) {
  Harness h;
  // A noun whose verbs are not built yet.
  auto r = h.run({"credit"});
  // Code 1, not 2: the words were valid and the handler refused them.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The first "gorva: " is the prefix that mainCode puts before an error; the second gorva belongs
  // to the command named in the message.
  EXPECT_EQ(r.err, "gorva: gorva credit is not a command that gorva-gw answers\n");
}

}  // namespace
}  // namespace gorva::app
