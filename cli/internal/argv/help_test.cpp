/*
 * Checks the width rule, the word wrapping and the exact bytes of usage and help texts. Tests on
 * the shared tree build a fresh one with testing::Tree(), pick commands by their position in it,
 * and set COLUMNS through a guard before asking for a layout, since the variable is read anew on
 * each call. Expected texts are compared byte for byte, so a changed blank, help sentence or
 * argument order in the tree shows up here. The last two tests use tiny commands of their own.
 */
#include "help.hpp"

#include <gtest/gtest.h>

#include <climits>

#include "testtree.hpp"

namespace gorva::argv {
namespace {

using testing::Columns;

// These helpers depend on the order in which Tree() fills Subs, so a command inserted before
// another one there shifts them. The references point into root, which must outlive them.
const Command& vm(const Command& root) { return root.Subs[0]; }
const Command& create(const Command& root) { return root.Subs[0].Subs[0]; }
const Command& logs(const Command& root) { return root.Subs[0].Subs[2]; }
// Index 3, because "device" still takes position 2 although the help doesn't list it.
const Command& version(const Command& root) { return root.Subs[3]; }

TEST(Width, FromColumns) {
  struct Case {
    const char* columns;
    int want;
  };
  // nullptr unsets the variable and "" sets it to nothing; both end at 78. An integer of at least
  // 1 gives itself minus 2, so "80" gives 78 too, and it takes "200" to show that the value is
  // really used. "3", "2" and "1" give 1, 0 and -1: the result may be negative, and the layout
  // code has to cope with that. "100x" shows that digits followed by other text don't count as an
  // integer.
  const Case cases[] = {
      {nullptr, 78}, {"", 78},  {"0", 78},   {"-5", 78},  {"abc", 78}, {"100x", 78},
      {"80", 78},    {"200", 198}, {"20", 18}, {"3", 1},   {"2", 0},    {"1", -1},
      // Beyond the 64-bit range it is not an integer; beyond int it is as wide as int allows.
      {"99999999999999999999", 78}, {"3000000000", INT_MAX - 2},
  };
  for (const Case& c : cases) {
    // The guard lives for one pass of the loop: its destructor puts the old COLUMNS back before
    // the next case sets its own.
    Columns guard(c.columns);
    // A nullptr case has no text to print, so its label is spelled out.
    EXPECT_EQ(width(), c.want) << (c.columns ? c.columns : "(unset)");
  }
}

TEST(Wrap, Lines) {
  struct Case {
    std::string text;
    int width;
    std::vector<std::string> want;
  };
  // Text without words still gives one empty line, which formatItem relies on when it takes the
  // first line. "one two three" is 13 bytes, so it fits at 13 and breaks after "one two" at 12: a
  // line may fill the width exactly. Tabs, newlines and runs of blanks each count as one
  // separator. With a width of 0 or below the signed comparison fails for each further word, and
  // the loop still ends because it advances by one word per pass.
  const std::vector<Case> cases = {
      {"", 10, {""}},
      {" \t\n ", 10, {""}},
      {"one two three", 13, {"one two three"}},
      {"one two three", 12, {"one two", "three"}},
      {"a\tb\nc   d", 80, {"a b c d"}},
      // A word longer than the width stays whole on its own line.
      {"see https://workspace.gorva.cloud now", 10, {"see", "https://workspace.gorva.cloud", "now"}},
      {"abcdefghijkl x", 5, {"abcdefghijkl", "x"}},
      // A width of 0 or below puts every word on a line of its own.
      {"a b c", 0, {"a", "b", "c"}},
      {"a b", -1, {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap(c.text, c.width), c.want) << c.text << " at " << c.width;
}

// Puts one Arg through three helpers side by side: the name of its value, its part in the synopsis
// and its entry in the lists. No width is involved, so COLUMNS stays untouched.
TEST(ArgTexts, MetavarUsagePartInvocation) {
  struct Case {
    Arg arg;
    std::string metavar, usagePart, invocation;
  };
  auto tree = testing::Tree();
  const auto& args = create(*tree).Args;
  Arg bugs = testing::option(Option, {"--kind"}, "kind", "");
  bugs.Choices = {"bug", "feature"};
  // logs takes name, lines and tenant, so index 1 is lines. It is a copy: the change to required
  // below doesn't reach the tree.
  Arg lines = logs(*tree).Args[1];
  Arg required = lines;
  // Required only drops the brackets in the synopsis; the other two texts stay the same as for
  // lines.
  required.Required = true;
  Arg files = testing::positional("files", "");
  // A repeated positional shows its dots in the synopsis but not in the list.
  files.Repeat = true;
  Arg named = testing::option(Option, {"--out", "-o"}, "out", "");
  // Metavar wins over Dest, so the value is FILE and not OUT. With two spellings the synopsis uses
  // the first one and the list shows both.
  named.Metavar = "FILE";
  // The indexes follow create's Args: 0 name, 1 image, 2 size, 3 region, 5 --no-wait. name keeps
  // its lower case because a positional shows Dest as it is, while region becomes REGION. size
  // shows its choices as the value. For a flag, metavar() still returns a name such as NO_WAIT or
  // HELP, but the other two helpers leave it out, as a flag takes no value. The required region
  // stands without brackets; image has them through Optional.
  const std::vector<Case> cases = {
      {args[0], "name", "name", "name"},
      {args[1], "image", "[image]", "image"},
      {args[2], "{small,medium,large}", "[--size {small,medium,large}]", "--size {small,medium,large}"},
      {args[3], "REGION", "--region REGION", "--region REGION"},
      {args[5], "NO_WAIT", "[--no-wait]", "--no-wait"},
      {bugs, "{bug,feature}", "[--kind {bug,feature}]", "--kind {bug,feature}"},
      {lines, "LINES", "[-n LINES]", "-n LINES, --lines LINES"},
      {required, "LINES", "-n LINES", "-n LINES, --lines LINES"},
      {files, "files", "files ...", "files"},
      {named, "FILE", "[--out FILE]", "--out FILE, -o FILE"},
      {helpArg(), "HELP", "[-h]", "-h, --help"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metavar(c.arg), c.metavar) << c.arg.Dest;
    EXPECT_EQ(usagePart(c.arg), c.usagePart) << c.arg.Dest;
    EXPECT_EQ(invocation(c.arg), c.invocation) << c.arg.Dest;
  }
}

// Covers both forms of the synopsis: one line when the whole fits, otherwise options and
// positionals in separate groups of lines.
TEST(UsageText, WrapsAtTheWidth) {
  // Has to live as long as the table, whose cases hold pointers into it.
  auto tree = testing::Tree();
  struct Case {
    const char* columns;
    const Command* cmd;
    std::string want;
  };
  // The usable width is COLUMNS minus 2. For create at 80 that is 78: the first line reaches 73
  // bytes with --region REGION, and the agent part needs 16 more with its blank, so it moves down.
  // Continuation lines are indented by 23 there, by 13 for gorva and by 16 for gorva vm. At 20 the
  // indent of create alone exceeds the width, so each later part gets its own line. version at 1
  // has a width of -1 and still prints one line, since "[-h]" is its only part.
  const std::vector<Case> cases = {
      {"80", tree.get(), "usage: gorva [-h] <command> ...\n"},
      {"20", tree.get(),
       "usage: gorva [-h]\n"
       "             <command> ...\n"},
      {"20", &vm(*tree),
       "usage: gorva vm [-h]\n"
       "                <verb> ...\n"},
      // One-line form of 59 bytes: stays at width 59, wraps at 58.
      {"61", &logs(*tree), "usage: gorva vm logs [-h] [-n LINES] [--tenant TENANT] name\n"},
      {"60", &logs(*tree),
       "usage: gorva vm logs [-h] [-n LINES] [--tenant TENANT]\n"
       "                     name\n"},
      // "name" would fit after the last option line; it starts a line of its own all the same.
      {"80", &create(*tree),
       "usage: gorva vm create [-h] [--size {small,medium,large}] --region REGION\n"
       "                       [--agent AGENT] [--no-wait] [--tenant TENANT]\n"
       "                       name [image]\n"},
      {"200", &create(*tree),
       "usage: gorva vm create [-h] [--size {small,medium,large}] --region REGION [--agent AGENT] [--no-wait] "
       "[--tenant TENANT] name [image]\n"},
      // "[-h]" stays on the first line and no part is split, however narrow.
      {"20", &create(*tree),
       "usage: gorva vm create [-h]\n"
       "                       [--size {small,medium,large}]\n"
       "                       --region REGION\n"
       "                       [--agent AGENT]\n"
       "                       [--no-wait]\n"
       "                       [--tenant TENANT]\n"
       "                       name\n"
       "                       [image]\n"},
      {"1", &version(*tree), "usage: gorva version [-h]\n"},
  };
  for (const Case& c : cases) {
    // Must be set before UsageText runs, as the width is read inside that call.
    Columns guard(c.columns);
    // Prog gives the full command path, so the label tells cases with the same COLUMNS apart.
    EXPECT_EQ(UsageText(*c.cmd), c.want) << Prog(*c.cmd) << " at " << c.columns;
  }
}

// One full help page: the terminal width, the command and the text expected for them.
struct HelpCase {
  const char* columns;
  std::vector<int> path;  // indexes into Subs from the root
  std::string want;
};

class HelpTextTest : public ::testing::TestWithParam<HelpCase> {};

// Each HelpCase runs as a test of its own with a fresh tree, so a mismatch in one page doesn't
// hide the others.
TEST_P(HelpTextTest, Exact) {
  const HelpCase& c = GetParam();
  auto tree = testing::Tree();
  const Command* cmd = tree.get();
  // Goes down one level per index: {0, 0} leads from gorva to vm to create, and an empty path
  // stays at the root. The indexes are not checked, so a path has to match the tree.
  for (int k : c.path) cmd = &cmd->Subs[k];
  // Has to come before HelpText, which reads COLUMNS once and uses that width for the whole page.
  Columns guard(c.columns);
  EXPECT_EQ(HelpText(*cmd), c.want);
}

// The widths here are 78, 198, 18 and -1. Help starts two blanks after the widest item: "  -h,
// --help" is 12 bytes and gives column 14, "  --no-browser" is 14 and gives 16. Help wraps at what
// is left, so at 64 for gorva and 54 for create when COLUMNS is 80. With column 4 a head would
// have to fit in 2 bytes to share its line, and none does. At -1 what is left would be -5, so the
// floor of 11 applies.
INSTANTIATE_TEST_SUITE_P(
    Tree, HelpTextTest,
    ::testing::Values(
        // The help option's item is the widest: column 14. Hidden "device" is not listed.
        HelpCase{"80",
                 {},
                 "usage: gorva [-h] <command> ...\n"
                 "\n"
                 "Gorva Cloud: small VMs that sleep when idle. A command is a noun and a verb,\n"
                 "for example: gorva vm create web1\n"
                 "\n"
                 "positional arguments:\n"
                 "  <command>\n"
                 "    vm        your VMs: create, rename, list, sleep, wake, restart, resize,\n"
                 "              delete\n"
                 "    login     log in this device: approve it in the workspace, then set up ssh\n"
                 "              to your VMs\n"
                 "    version   the CLI's version\n"
                 "\n"
                 "options:\n"
                 "  -h, --help  show this help message and exit\n"},
        HelpCase{"200",
                 {},
                 "usage: gorva [-h] <command> ...\n"
                 "\n"
                 "Gorva Cloud: small VMs that sleep when idle. A command is a noun and a verb, for example: gorva "
                 "vm create web1\n"
                 "\n"
                 "positional arguments:\n"
                 "  <command>\n"
                 "    vm        your VMs: create, rename, list, sleep, wake, restart, resize, delete\n"
                 "    login     log in this device: approve it in the workspace, then set up ssh to your VMs\n"
                 "    version   the CLI's version\n"
                 "\n"
                 "options:\n"
                 "  -h, --help  show this help message and exit\n"},
        // Column 4: every head stands alone and help wraps at 14.
        HelpCase{"20",
                 {},
                 "usage: gorva [-h]\n"
                 "             <command> ...\n"
                 "\n"
                 "Gorva Cloud: small\n"
                 "VMs that sleep\n"
                 "when idle. A\n"
                 "command is a noun\n"
                 "and a verb, for\n"
                 "example: gorva vm\n"
                 "create web1\n"
                 "\n"
                 "positional arguments:\n"
                 "  <command>\n"
                 "    vm\n"
                 "    your VMs:\n"
                 "    create,\n"
                 "    rename, list,\n"
                 "    sleep, wake,\n"
                 "    restart,\n"
                 "    resize, delete\n"
                 "    login\n"
                 "    log in this\n"
                 "    device:\n"
                 "    approve it in\n"
                 "    the workspace,\n"
                 "    then set up\n"
                 "    ssh to your\n"
                 "    VMs\n"
                 "    version\n"
                 "    the CLI's\n"
                 "    version\n"
                 "\n"
                 "options:\n"
                 "  -h, --help\n"
                 "    show this help\n"
                 "    message and\n"
                 "    exit\n"},
        // A noun: no description; the hidden verb "cp" is not listed.
        HelpCase{"80",
                 {0},
                 "usage: gorva vm [-h] <verb> ...\n"
                 "\n"
                 "positional arguments:\n"
                 "  <verb>\n"
                 "    create    create a VM and wait until it runs\n"
                 "    ls        list your VMs\n"
                 "    logs      a VM's console log\n"
                 "    rm        delete a VM\n"
                 "\n"
                 "options:\n"
                 "  -h, --help  show this help message and exit\n"},
        HelpCase{"20",
                 {0},
                 "usage: gorva vm [-h]\n"
                 "                <verb> ...\n"
                 "\n"
                 "positional arguments:\n"
                 "  <verb>\n"
                 "    create\n"
                 "    create a VM\n"
                 "    and wait until\n"
                 "    it runs\n"
                 "    ls\n"
                 "    list your VMs\n"
                 "    logs\n"
                 "    a VM's console\n"
                 "    log\n"
                 "    rm\n"
                 "    delete a VM\n"
                 "\n"
                 "options:\n"
                 "  -h, --help\n"
                 "    show this help\n"
                 "    message and\n"
                 "    exit\n"},
        // A 29-byte item caps the column at 24 and stands alone; the description's first line is
        // exactly 78 bytes; the indented paragraph keeps its own lines.
        HelpCase{"80",
                 {0, 0},
                 "usage: gorva vm create [-h] [--size {small,medium,large}] --region REGION\n"
                 "                       [--agent AGENT] [--no-wait] [--tenant TENANT]\n"
                 "                       name [image]\n"
                 "\n"
                 "make a new VM from an image and start it. The command waits until the VM runs,\n"
                 "for at most five minutes.\n"
                 "\n"
                 "  gorva vm create web1 --region eu1\n"
                 "  gorva vm create db --size large --region us2\n"
                 "\n"
                 "The VM sleeps when idle.\n"
                 "\n"
                 "positional arguments:\n"
                 "  name                  the VM's name: a-z, 0-9 and single hyphens\n"
                 "  image                 the image to start from (default: the newest)\n"
                 "\n"
                 "options:\n"
                 "  -h, --help            show this help message and exit\n"
                 "  --size {small,medium,large}\n"
                 "                        the VM's size\n"
                 "  --region REGION       the region, for example eu1\n"
                 "  --agent AGENT         AI agents to install, separated by commas: claude,\n"
                 "                        codex\n"
                 "  --no-wait             return at once\n"
                 "  --tenant TENANT       the tenant, from gorva tenant ls. You need it when you\n"
                 "                        have more than one tenant. In a Gorva VM, the default\n"
                 "                        is the tenant of the VM\n"},
        HelpCase{"200",
                 {0, 0},
                 "usage: gorva vm create [-h] [--size {small,medium,large}] --region REGION [--agent AGENT] "
                 "[--no-wait] [--tenant TENANT] name [image]\n"
                 "\n"
                 "make a new VM from an image and start it. The command waits until the VM runs, for at most "
                 "five minutes.\n"
                 "\n"
                 "  gorva vm create web1 --region eu1\n"
                 "  gorva vm create db --size large --region us2\n"
                 "\n"
                 "The VM sleeps when idle.\n"
                 "\n"
                 "positional arguments:\n"
                 "  name                  the VM's name: a-z, 0-9 and single hyphens\n"
                 "  image                 the image to start from (default: the newest)\n"
                 "\n"
                 "options:\n"
                 "  -h, --help            show this help message and exit\n"
                 "  --size {small,medium,large}\n"
                 "                        the VM's size\n"
                 "  --region REGION       the region, for example eu1\n"
                 "  --agent AGENT         AI agents to install, separated by commas: claude, codex\n"
                 "  --no-wait             return at once\n"
                 "  --tenant TENANT       the tenant, from gorva tenant ls. You need it when you have more than "
                 "one tenant. In a Gorva VM, the default is the tenant of the VM\n"},
        HelpCase{"20",
                 {0, 0},
                 "usage: gorva vm create [-h]\n"
                 "                       [--size {small,medium,large}]\n"
                 "                       --region REGION\n"
                 "                       [--agent AGENT]\n"
                 "                       [--no-wait]\n"
                 "                       [--tenant TENANT]\n"
                 "                       name\n"
                 "                       [image]\n"
                 "\n"
                 "make a new VM from\n"
                 "an image and start\n"
                 "it. The command\n"
                 "waits until the VM\n"
                 "runs, for at most\n"
                 "five minutes.\n"
                 "\n"
                 "  gorva vm create web1 --region eu1\n"
                 "  gorva vm create db --size large --region us2\n"
                 "\n"
                 "The VM sleeps when\n"
                 "idle.\n"
                 "\n"
                 "positional arguments:\n"
                 "  name\n"
                 "    the VM's name:\n"
                 "    a-z, 0-9 and\n"
                 "    single hyphens\n"
                 "  image\n"
                 "    the image to\n"
                 "    start from\n"
                 "    (default: the\n"
                 "    newest)\n"
                 "\n"
                 "options:\n"
                 "  -h, --help\n"
                 "    show this help\n"
                 "    message and\n"
                 "    exit\n"
                 "  --size {small,medium,large}\n"
                 "    the VM's size\n"
                 "  --region REGION\n"
                 "    the region,\n"
                 "    for example\n"
                 "    eu1\n"
                 "  --agent AGENT\n"
                 "    AI agents to\n"
                 "    install,\n"
                 "    separated by\n"
                 "    commas:\n"
                 "    claude, codex\n"
                 "  --no-wait\n"
                 "    return at once\n"
                 "  --tenant TENANT\n"
                 "    the tenant,\n"
                 "    from gorva\n"
                 "    tenant ls. You\n"
                 "    need it when\n"
                 "    you have more\n"
                 "    than one\n"
                 "    tenant. In a\n"
                 "    Gorva VM, the\n"
                 "    default is the\n"
                 "    tenant of the\n"
                 "    VM\n"},
        // A leaf of the root: no positional section; the hidden flag is left out; column 16.
        HelpCase{"80",
                 {1},
                 "usage: gorva login [-h] [--no-browser] [--name NAME]\n"
                 "\n"
                 "Sign up first at https://workspace.gorva.cloud. gorva login opens the\n"
                 "workspace in this computer's browser; approve there, and this device's SSH key\n"
                 "joins your user.\n"
                 "\n"
                 "options:\n"
                 "  -h, --help    show this help message and exit\n"
                 "  --no-browser  only print the link (open it on this computer)\n"
                 "  --name NAME   the name of this device's key (default: asked on the terminal,\n"
                 "                the host name is the default answer)\n"},
        // A width below 0: help still wraps at 11, nothing loops.
        HelpCase{"1",
                 {3},
                 "usage: gorva version [-h]\n"
                 "\n"
                 "options:\n"
                 "  -h, --help\n"
                 "    show this\n"
                 "    help\n"
                 "    message and\n"
                 "    exit\n"}));

TEST(HelpText, DescriptionParagraphs) {
  Command cmd = testing::command("x", "");
  // Empty paragraphs go; an indented one keeps its line breaks and blanks; a third newline in a
  // row begins the next paragraph and is wrapped away.
  cmd.Description = "one  two\nthree\n\n\n\n   keep   this\n  as is\n\n\nlast";
  // The text splits at pairs of newlines into four pieces: "one  two\nthree", an empty one, the
  // indented block and "\nlast". The empty piece prints nothing, not even a blank line. The last
  // one starts with a newline and not with a blank, so it goes through wrap(), which drops the
  // newline.
  Columns guard("80");
  EXPECT_EQ(HelpText(cmd),
            "usage: x [-h]\n"
            "\n"
            "one two three\n"
            "\n"
            "   keep   this\n"
            "  as is\n"
            "\n"
            "last\n"
            "\n"
            "options:\n"
            "  -h, --help  show this help message and exit\n");
}

// Subcommands are indented by 4 and other items by 2, so the column has to follow from indent plus
// name and not from the name alone.
TEST(HelpText, SubcommandIndentCountsForTheColumn) {
  Command root = testing::command("p", "");
  root.SubMetavar = "<c>";
  // "    abcdefghijkl" is 16 bytes, wider than the help option's 12: column 18.
  root.Subs = {testing::command("abcdefghijkl", "does it")};
  Link(root);
  // At width 78 the upper limit of the column is 24, so 16 + 2 = 18 stands.
  Columns guard("80");
  // Both sections share the column: the help option's 12 bytes are followed by 6 blanks.
  EXPECT_EQ(HelpText(root),
            "usage: p [-h] <c> ...\n"
            "\n"
            "positional arguments:\n"
            "  <c>\n"
            "    abcdefghijkl  does it\n"
            "\n"
            "options:\n"
            "  -h, --help      show this help message and exit\n");
}

}  // namespace
}  // namespace gorva::argv
