#include "argv.hpp"

#include <gtest/gtest.h>

#include "help.hpp"
#include "testtree.hpp"

namespace gorva::argv {
namespace {

using testing::Columns;
using Values = std::map<std::string, std::vector<std::string>>;

const std::string rootUsage = "usage: gorva [-h] <command> ...\n";
const std::string vmUsage = "usage: gorva vm [-h] <verb> ...\n";
const std::string createUsage =
    "usage: gorva vm create [-h] [--size {small,medium,large}] --region REGION\n"
    "                       [--agent AGENT] [--no-wait] [--tenant TENANT]\n"
    "                       name [image]\n";
const std::string logsUsage = "usage: gorva vm logs [-h] [-n LINES] [--tenant TENANT] name\n";
const std::string rmUsage = "usage: gorva vm rm [-h] [--yes] [--yes-really] [--tenant TENANT] name ...\n";
const std::string loginUsage = "usage: gorva login [-h] [--no-browser] [--name NAME]\n";

TEST(Tree, LinkAndProg) {
  auto tree = testing::Tree();
  const Command& create = tree->Subs[0].Subs[0];
  EXPECT_EQ(tree->parent, nullptr);
  EXPECT_EQ(create.parent, &tree->Subs[0]);
  EXPECT_EQ(Prog(create), "gorva vm create");
  EXPECT_EQ(Prog(tree->Subs[2].Subs[0]), "gorva device rm");
  EXPECT_EQ(Prog(*tree), "gorva");
}

struct OkCase {
  std::vector<std::string> words;
  std::vector<std::string> path;
  Values values;
  std::vector<std::string> given;
};

TEST(Parse, Results) {
  const std::vector<OkCase> cases = {
      // Defaults fill what was not given and do not count as given.
      {{"vm", "create", "web1", "--region", "eu1"},
       {"vm", "create"},
       {{"name", {"web1"}}, {"region", {"eu1"}}, {"size", {"small"}}},
       {"name", "region"}},
      // The last use of an option wins; "=" and the next word both give the value.
      {{"vm", "create", "--size=medium", "web1", "img", "--region=", "--size", "large"},
       {"vm", "create"},
       {{"name", {"web1"}}, {"image", {"img"}}, {"region", {""}}, {"size", {"large"}}},
       {"name", "image", "region", "size"}},
      // A Repeat option adds up over its uses, and its Check may give several values per use.
      {{"vm", "create", "w", "--region", "r", "--agent", "claude,codex", "--agent=claude"},
       {"vm", "create"},
       {{"name", {"w"}}, {"region", {"r"}}, {"size", {"small"}}, {"agent", {"claude", "codex", "claude"}}},
       {"name", "region", "agent"}},
      // Flags store one "true" however often given; hidden ones parse as usual; long prefixes work.
      {{"vm", "create", "w", "--region", "r", "--no-wait", "--no-w", "--debug", "--ten", "acme"},
       {"vm", "create"},
       {{"name", {"w"}}, {"region", {"r"}}, {"size", {"small"}}, {"no_wait", {"true"}}, {"debug", {"true"}},
        {"tenant", {"acme"}}},
       {"name", "region", "no_wait", "debug", "tenant"}},
      // Single-dash options: attached value, with or without "=", and negative numbers as values.
      {{"vm", "logs", "web1", "-n", "-5"}, {"vm", "logs"}, {{"name", {"web1"}}, {"lines", {"-5"}}}, {"name", "lines"}},
      {{"vm", "logs", "web1", "-n7"}, {"vm", "logs"}, {{"name", {"web1"}}, {"lines", {"7"}}}, {"name", "lines"}},
      {{"vm", "logs", "-n=8", "web1"}, {"vm", "logs"}, {{"name", {"web1"}}, {"lines", {"8"}}}, {"name", "lines"}},
      {{"vm", "logs", "--li", " 9 ", "w"}, {"vm", "logs"}, {{"name", {"w"}}, {"lines", {"9"}}}, {"name", "lines"}},
      // Negative numbers, "-" alone and the empty word are positional words.
      {{"vm", "logs", "-1.5"}, {"vm", "logs"}, {{"name", {"-1.5"}}, {"lines", {"100"}}}, {"name"}},
      {{"vm", "logs", "-"}, {"vm", "logs"}, {{"name", {"-"}}, {"lines", {"100"}}}, {"name"}},
      {{"vm", "logs", ""}, {"vm", "logs"}, {{"name", {""}}, {"lines", {"100"}}}, {"name"}},
      // A Repeat positional takes every remaining positional word.
      {{"vm", "rm", "a", "--yes", "b", "c", "--yes"},
       {"vm", "rm"},
       {{"names", {"a", "b", "c"}}, {"yes", {"true"}}},
       {"names", "yes"}},
      // After "--" option-like words are positional, and a second "--" is an ordinary word.
      {{"vm", "rm", "--", "-web", "--", "--yes"}, {"vm", "rm"}, {{"names", {"-web", "--", "--yes"}}}, {"names"}},
      // "--" holds for its own level only: the next level parses -n as an option again.
      {{"vm", "--", "logs", "-n", "3", "--", "-x"},
       {"vm", "logs"},
       {{"name", {"-x"}}, {"lines", {"3"}}},
       {"name", "lines"}},
      {{"--", "version"}, {"version"}, {}, {}},
      // A Check may store nothing: given, yet without a value.
      {{"vm", "ls", "--tag", ","}, {"vm", "ls"}, {{"tag", {}}}, {"tag"}},
      // A hidden command works as any other.
      {{"device", "rm", "old"}, {"device", "rm"}, {{"name", {"old"}}}, {"name"}},
  };
  Columns guard("80");
  for (const OkCase& c : cases) {
    std::string words = common::Join(c.words, " ");
    auto r = Parse(*testing::Tree(), c.words);
    ASSERT_TRUE(r.has_value()) << words << "\n" << r.error().Text;
    EXPECT_EQ(r->Path, c.path) << words;
    EXPECT_EQ(r->Values, c.values) << words;
    std::vector<std::string> given;
    for (const auto& [dest, was] : r->Given)
      if (was) given.push_back(dest);
    std::vector<std::string> want = c.given;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(given, want) << words;
    EXPECT_TRUE(r->unknown.empty()) << words;
  }
}

TEST(Parse, ResultMethods) {
  auto r = Parse(*testing::Tree(), {"vm", "create", "web1", "--region", "eu1", "--agent", "codex,claude"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Command(), "vm create");
  EXPECT_EQ(r->Str("agent"), "codex");
  EXPECT_EQ(r->Str("image"), "");
  EXPECT_TRUE(r->Has("size"));
  EXPECT_FALSE(r->WasGiven("size"));
  EXPECT_FALSE(r->Has("image"));
  EXPECT_TRUE(r->WasGiven("region"));
  EXPECT_FALSE(r->WasGiven("tenant"));

  auto none = Parse(*testing::Tree(), {"vm", "ls", "--tag", ","});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Has("tag"));
  EXPECT_TRUE(none->WasGiven("tag"));
  EXPECT_EQ(none->Str("tag"), "");
}

struct FailCase {
  std::vector<std::string> words;
  std::string text;
};

TEST(Parse, Failures) {
  const std::vector<FailCase> cases = {
      {{}, rootUsage + "gorva: error: the following arguments are required: <command>\n"},
      {{"vm"}, vmUsage + "gorva vm: error: the following arguments are required: <verb>\n"},
      // Every verb is named, the hidden one too.
      {{"vm", "nosuch"},
       vmUsage + "gorva vm: error: argument <verb>: invalid choice: 'nosuch' (choose from create, ls, logs, rm, cp)\n"},
      {{"nosuch's"},
       rootUsage + "gorva: error: argument <command>: invalid choice: \"nosuch's\" (choose from vm, login, device, "
                   "version)\n"},
      // Positionals are reported before required options.
      {{"vm", "create"}, createUsage + "gorva vm create: error: the following arguments are required: name\n"},
      {{"vm", "create", "--region", "eu1"},
       createUsage + "gorva vm create: error: the following arguments are required: name\n"},
      {{"vm", "create", "web1"},
       createUsage + "gorva vm create: error: the following arguments are required: --region\n"},
      {{"vm", "rm"}, rmUsage + "gorva vm rm: error: the following arguments are required: name\n"},
      {{"vm", "create", "web1", "--region", "eu1", "--size", "huge"},
       createUsage +
           "gorva vm create: error: argument --size: invalid choice: 'huge' (choose from small, medium, large)\n"},
      {{"vm", "create", "web1", "--region", "eu1", "--size="},
       createUsage +
           "gorva vm create: error: argument --size: invalid choice: '' (choose from small, medium, large)\n"},
      {{"vm", "create", "web1", "--region"},
       createUsage + "gorva vm create: error: argument --region: expected one argument\n"},
      {{"vm", "create", "web1", "--region", "-x"},
       createUsage + "gorva vm create: error: argument --region: expected one argument\n"},
      {{"vm", "create", "web1", "--region", "--"},
       createUsage + "gorva vm create: error: argument --region: expected one argument\n"},
      {{"vm", "logs", "w", "-n"}, logsUsage + "gorva vm logs: error: argument -n/--lines: expected one argument\n"},
      {{"vm", "create", "web1", "--region=eu1", "--no-wait=1"},
       createUsage + "gorva vm create: error: argument --no-wait: ignored explicit argument '1'\n"},
      {{"vm", "create", "web1", "--region=eu1", "--no-wait="},
       createUsage + "gorva vm create: error: argument --no-wait: ignored explicit argument ''\n"},
      {{"vm", "logs", "w", "-n", "abc"},
       logsUsage + "gorva vm logs: error: argument -n/--lines: invalid int value: 'abc'\n"},
      {{"vm", "create", "web1", "--region", "eu1", "--agent", "claude,Codex"},
       createUsage + "gorva vm create: error: argument --agent: unknown agent 'Codex'. The agents are claude, codex\n"},
      // Ambiguous prefixes name every match in order, the help option first.
      {{"vm", "rm", "w", "--ye"}, rmUsage + "gorva vm rm: error: ambiguous option: --ye could match --yes, --yes-really\n"},
      {{"login", "--he"}, loginUsage + "gorva login: error: ambiguous option: --he could match --help, --headless\n"},
      // An option before the noun belongs to the root, which has none.
      {{"--tenant", "acme", "vm", "ls"},
       rootUsage + "gorva: error: argument <command>: invalid choice: 'acme' (choose from vm, login, device, version)\n"},
      // Words nothing took: reported last, always under the root's usage.
      {{"version", "--tenant", "acme"}, rootUsage + "gorva: error: unrecognized arguments: --tenant acme\n"},
      // Positional words nobody took join the list at the end of their level.
      {{"vm", "ls", "--bogus=1", "extra", "-q"}, rootUsage + "gorva: error: unrecognized arguments: --bogus=1 -q extra\n"},
      {{"vm", "create", "web1", "img", "extra", "--region", "eu1"},
       rootUsage + "gorva: error: unrecognized arguments: extra\n"},
      // Single-dash names are never prefixes.
      {{"vm", "logs", "w", "-l", "5"}, rootUsage + "gorva: error: unrecognized arguments: -l 5\n"},
      {{"vm", "create", "web1", "--nope"},
       createUsage + "gorva vm create: error: the following arguments are required: --region\n"},
      // Errors come in word order: a bad value before a later -h fails.
      {{"vm", "create", "--size", "huge", "-h"},
       createUsage +
           "gorva vm create: error: argument --size: invalid choice: 'huge' (choose from small, medium, large)\n"},
      {{"vm", "rm", "--ye", "-h"}, rmUsage + "gorva vm rm: error: ambiguous option: --ye could match --yes, --yes-really\n"},
  };
  Columns guard("80");
  for (const FailCase& c : cases) {
    auto r = Parse(*testing::Tree(), c.words);
    ASSERT_FALSE(r.has_value()) << common::Join(c.words, " ");
    EXPECT_EQ(r.error(), (Exit{2, c.text})) << common::Join(c.words, " ");
  }
}

TEST(Parse, FailuresFollowTheWidth) {
  struct Case {
    const char* columns;
    std::vector<std::string> words;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"20", {},
       "usage: gorva [-h]\n"
       "             <command> ...\n"
       "gorva: error: the following arguments are required: <command>\n"},
      {"200", {"vm", "create", "web1"},
       "usage: gorva vm create [-h] [--size {small,medium,large}] --region REGION [--agent AGENT] [--no-wait] "
       "[--tenant TENANT] name [image]\n"
       "gorva vm create: error: the following arguments are required: --region\n"},
      {nullptr, {"vm", "nope"},
       vmUsage + "gorva vm: error: argument <verb>: invalid choice: 'nope' (choose from create, ls, logs, rm, cp)\n"},
  };
  for (const Case& c : cases) {
    Columns guard(c.columns);
    auto r = Parse(*testing::Tree(), c.words);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (Exit{2, c.text}));
  }
}

TEST(Parse, Help) {
  struct Case {
    std::vector<std::string> words;
    std::vector<int> level;  // indexes into Subs from the root
  };
  const std::vector<Case> cases = {
      {{"-h"}, {}},
      {{"--help", "vm"}, {}},
      {{"vm", "-h", "create"}, {0}},
      {{"vm", "--help=x"}, {0}},
      {{"vm", "create", "-hx"}, {0, 0}},
      {{"vm", "create", "--he"}, {0, 0}},
      {{"vm", "create", "--hel=1"}, {0, 0}},
      // Words after -h are not looked at, whatever they are.
      {{"vm", "create", "web1", "-h", "--size", "huge", "--bogus"}, {0, 0}},
      {{"vm", "rm", "-h", "--ye"}, {0, 3}},
      // A missing required option of the level does not stand in the way.
      {{"vm", "create", "-h"}, {0, 0}},
      {{"login", "--hel"}, {1}},
      {{"device", "rm", "-h"}, {2, 0}},
  };
  Columns guard("80");
  for (const Case& c : cases) {
    auto tree = testing::Tree();
    const Command* cmd = tree.get();
    for (int k : c.level) cmd = &cmd->Subs[k];
    auto r = Parse(*tree, c.words);
    ASSERT_FALSE(r.has_value()) << common::Join(c.words, " ");
    EXPECT_EQ(r.error(), (Exit{0, HelpText(*cmd)})) << common::Join(c.words, " ");
  }
}

}  // namespace
}  // namespace gorva::argv
