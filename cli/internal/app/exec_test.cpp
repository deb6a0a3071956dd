/*
 * Runs whole gorva command lines through a Harness and checks the exit code, standard output and
 * standard error. A table row holds the words typed and the results wanted; where a call is
 * expected, it also holds the arguments that the backend must receive and the JSON that it answers
 * with. Each row gets a fresh Harness, so no expectation carries over to the next one. Usage
 * errors and help texts need no backend answer, because they end before a call.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "testkit.hpp"

namespace gorva::app {
namespace {

using testkit::Harness;
using testkit::json;

// The rows follow the branches of runner::vmExec. Codes 3 and 255 come through unchanged, while
// 300, -1 and the codes clamped at the 32-bit limits end as 1. A time-out gives 124 whether the
// answer's exit_code is 0, 137 or missing. Where both notes appear, the remote stderr "e" has no
// newline, so the first note follows it directly as "egorva:".
TEST(VmExec, PassesStreamsAndExitCode) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    // The exact arguments of the call. The timeout key stands only in rows that type the option: "
    // 0 " is sent as 0 and +900 as 900, which is past the stated limit of 300.
    Map sent;
    // Raw JSON, so that rows can hold answers of an unexpected shape. For "[1]" the missing
    // streams print as None and the code is 0. An empty string or 0 counts as false for the two
    // flags, and an exit_code that is the string "7" reads as 0.
    std::string answer;
    // The exit status of the CLI after its own mapping, which can differ from exit_code in the
    // answer.
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"words after -- are the command, joined by blanks",
       {"web1", "--", "ls", "-la", "/tmp"},
       {{"command", "ls -la /tmp"}, {"name", "web1"}},
       R"({"stdout":"a\nb","stderr":"warn","exit_code":0})",
       0,
       "a\nb",
       "warn"},
      {"words without flags need no --", {"web1", "echo", "hi  there"}, {{"command", "echo hi  there"}, {"name", "web1"}},
       R"({"stdout":"hi  there\n","stderr":"","exit_code":0})", 0, "hi  there\n", ""},
      {"the remote exit code, with no error line", {"web1", "false"}, {{"command", "false"}, {"name", "web1"}},
       R"({"stdout":"","stderr":"","exit_code":3})", 3, "", ""},
      {"255 passes", {"web1", "x"}, {{"command", "x"}, {"name", "web1"}}, R"({"stdout":"","stderr":"","exit_code":255})",
       255, "", ""},
      {"a code the exit status cannot hold gives 1", {"web1", "x"}, {{"command", "x"}, {"name", "web1"}},
       R"({"stdout":"","stderr":"","exit_code":300})", 1, "", ""},
      {"a negative code gives 1", {"web1", "x"}, {{"command", "x"}, {"name", "web1"}},
       R"({"stdout":"","stderr":"","exit_code":-1})", 1, "", ""},
      {"a code past 32 bits does not wrap to 3", {"web1", "x"}, {{"command", "x"}, {"name", "web1"}},
       R"({"stdout":"","stderr":"","exit_code":4294967299})", 1, "", ""},
      {"a huge code saturates", {"web1", "x"}, {{"command", "x"}, {"name", "web1"}},
       R"({"stdout":"","stderr":"","exit_code":1e30})", 1, "", ""},
      {"truncated output notes it and keeps the code", {"web1", "cat", "big"}, {{"command", "cat big"}, {"name", "web1"}},
       R"({"stdout":"...end","stderr":"","truncated":true,"exit_code":0})", 0, "...end",
       "gorva: the output was longer than 256 KiB for a stream: it shows only the end\n"},
      {"timed out without --timeout names 60, whatever the code", {"web1", "sleep", "99"},
       {{"command", "sleep 99"}, {"name", "web1"}},
       R"({"stdout":"started\n","stderr":"","timed_out":true,"exit_code":0})", 124, "started\n",
       "gorva: the command ran out of time after 60 s, and Gorva stopped it\n"},
      {"timed out names the --timeout asked for", {"web1", "--timeout", "10", "--", "sleep", "99"},
       {{"command", "sleep 99"}, {"name", "web1"}, {"timeout", 10}},
       R"({"stdout":"","stderr":"","timed_out":1,"exit_code":137})", 124, "",
       "gorva: the command ran out of time after 10 s, and Gorva stopped it\n"},
      {"--timeout 0 is sent, and the message names 60", {"web1", "--timeout", " 0 ", "sleep", "99"},
       {{"command", "sleep 99"}, {"name", "web1"}, {"timeout", 0}},
       R"({"stdout":"","stderr":"","timed_out":true})", 124, "",
       "gorva: the command ran out of time after 60 s, and Gorva stopped it\n"},
      {"out of range timeouts go to the service as typed", {"web1", "--timeout=+900", "x"},
       {{"command", "x"}, {"name", "web1"}, {"timeout", 900}}, R"({"stdout":"","stderr":"","exit_code":0})", 0, "", ""},
      {"both notes, truncation first", {"web1", "x"}, {{"command", "x"}, {"name", "web1"}},
       R"({"stdout":"","stderr":"e","truncated":true,"timed_out":true,"exit_code":0})", 124, "",
       "egorva: the output was longer than 256 KiB for a stream: it shows only the end\n"
       "gorva: the command ran out of time after 60 s, and Gorva stopped it\n"},
      {"an answer that is not a map", {"web1", "x"}, {{"command", "x"}, {"name", "web1"}}, "[1]", 0, "None", "None"},
      {"streams of other types print as values", {"web1", "x"}, {{"command", "x"}, {"name", "web1"}},
       R"({"stdout":12,"stderr":["a"],"truncated":"","timed_out":0,"exit_code":"7"})", 0, "12", R"(["a"])"},
  };
  for (const auto& c : cases) {
    Harness h;
    // The last member is the tenant, empty here because no row types --tenant. The expectation is
    // set before run, which makes the call.
    h.backend->expect({"exec", c.sent, ""}, json(c.answer));
    std::vector<std::string> words{"vm", "exec"};
    // The row's words go in unchanged, a "--" included, so the parser itself has to remove it
    // before the command is joined.
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto r = h.run(words);
    // The row's name is added to each check, because EXPECT_EQ lets the loop go on after a failure
    // and the values alone would not tell which row it was.
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// When the call itself fails there is no remote exit code. The CLI then exits with 1 and prints
// the service's message after "gorva: ", with nothing on standard output.
TEST(VmExec, ServiceErrorIsNotACommandFailure) {
  Harness h;
  h.backend->expect({"exec", {{"command", "true"}, {"name", "web1"}}, "acme"},
                    std::unexpected(common::Error{"not_found", "no VM web1 in acme"}));
  // Typed after the command, --tenant is still the CLI's own option: it reaches the call as the
  // tenant and does not become part of the command, which stays "true".
  auto r = h.run({"vm", "exec", "web1", "true", "--tenant", "acme"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gorva: no VM web1 in acme\n");
}

// The answer is printed as a value with one newline added: an empty string gives a blank line,
// null gives None and a list gives its JSON text.
TEST(VmLogs, SendsLines) {
  struct Case {
    std::vector<std::string> words;
    // The number that the call must carry: 100 when no option is typed, 20 for "+20". 99999 is
    // sent as it is, although the help states at most 10000.
    std::int64_t lines;
    std::string answer;
    std::string out;
  } cases[] = {
      {{"web1"}, 100, R"("boot\nready")", "boot\nready\n"},
      {{"web1", "-n", "5"}, 5, R"("ready")", "ready\n"},
      {{"web1", "-n5"}, 5, R"("")", "\n"},
      {{"web1", "--lines=+20"}, 20, "null", "None\n"},
      {{"--lines", "99999", "web1"}, 99999, R"(["a","b"])", "[\"a\",\"b\"]\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.backend->expect({"logs", {{"lines", c.lines}, {"name", "web1"}}, ""}, json(c.answer));
    std::vector<std::string> words{"vm", "logs"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto r = h.run(words);
    std::string name = ::testing::PrintToString(c.words);
    EXPECT_EQ(r.code, 0) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, "") << name;
  }

  // The failure path needs its own Harness and checks, since the rows above all expect code 0 and
  // an empty standard error.
  Harness h;
  h.backend->expect({"logs", {{"lines", 100}, {"name", "web1"}}, ""},
                    std::unexpected(common::Error{"not_found", "no VM web1"}));
  auto r = h.run({"vm", "logs", "web1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gorva: no VM web1\n");
}

// Errors found while parsing exit with 2, unlike the 1 of a failed call, and print to standard
// error only. A bad or missing argument shows the usage of its verb. The unknown flag -la, typed
// without "--", shows the usage of gorva itself.
TEST(VmExecLogs, UsageErrors) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"vm", "logs", "web1", "-n", "ten"},
       "usage: gorva vm logs [-h] [-n LINES] [--tenant TENANT] vm\n"
       "gorva vm logs: error: argument -n/--lines: invalid int value: 'ten'\n"},
      {{"vm", "exec", "web1", "--timeout", "1.5", "x"},
       "usage: gorva vm exec [-h] [--timeout TIMEOUT] [--tenant TENANT] vm command ...\n"
       "gorva vm exec: error: argument --timeout: invalid int value: '1.5'\n"},
      {{"vm", "exec", "web1"},
       "usage: gorva vm exec [-h] [--timeout TIMEOUT] [--tenant TENANT] vm command ...\n"
       "gorva vm exec: error: the following arguments are required: command\n"},
      {{"vm", "exec", "web1", "ls", "-la"},
       "usage: gorva [-h] <command> ...\ngorva: error: unrecognized arguments: -la\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    // No expectation is set on the backend, because parsing ends the run before a call is made.
    auto r = h.run(c.words);
    std::string name = ::testing::PrintToString(c.words);
    EXPECT_EQ(r.code, 2) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

// Wide enough that no help text wraps, so each one reads as one line.
TEST(VmExecLogs, HelpTexts) {
  struct Case {
    std::vector<std::string> words;
    // Pieces of the help that must each end a line. They need not start one: the text on -n is
    // matched at the end of whatever line it stands in.
    std::vector<std::string> lines;
  } cases[] = {
      {{"vm", "-h"},
       {"    exec      run one command in a VM and show its output. A sleeping VM wakes first. The command runs in "
        "bash as the user gorva, in its home folder, with no terminal and no input. The CLI exits with the command's "
        "exit code. ssh <vm>.<tenant>.gorva.cloud gives a full terminal",
        "    logs      the VM's console output"}},
      {{"vm", "exec", "-h"},
       {"usage: gorva vm exec [-h] [--timeout TIMEOUT] [--tenant TENANT] vm command ...",
        "  vm                 the VM's name, from gorva vm ls",
        "  command            the command. The CLI joins its words with spaces, as ssh does. Put -- before a command "
        "with flags: gorva vm exec web1 -- ls -la",
        "  --timeout TIMEOUT  the seconds that the command may run, 1 to 300 (default 60). Then the command stops, "
        "with the programs that it started, and the CLI exits with 124"}},
      {{"vm", "logs", "-h"},
       {"usage: gorva vm logs [-h] [-n LINES] [--tenant TENANT] vm",
        "  -n LINES, --lines LINES", "how many of the last lines to show (default 100, at most 10000)"}},
  };
  for (const auto& c : cases) {
    Harness h;
    // Set before run, since the help is laid out during it.
    h.env.set("COLUMNS", "1000");
    auto r = h.run(c.words);
    EXPECT_EQ(r.code, 0);
    // The added newline makes a piece fail when more text follows it on its line, so a longer help
    // text is noticed too.
    for (const std::string& line : c.lines)
      EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n--- in ---\n" << r.out;
  }
}

}  // namespace
}  // namespace gorva::app
