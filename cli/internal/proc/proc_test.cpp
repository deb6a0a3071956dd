/*
 * Checks quoting, running, time limits, program lookup and exit codes, mostly with a small test
 * program whose arguments tell it what to do. Cases that depend on one system skip themselves on
 * the other. The lookup tests change PATH and the current folder of the whole process, so guard
 * objects put them back at the end of each scope.
 */
#include "proc/proc.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "common/env.hpp"

namespace gorva::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test child (testchild.cpp), as an absolute path: some tests change the current folder.
const std::string& testchild() {
  // Made absolute once, at the first call, so that call must come before a test leaves the
  // starting folder.
  static const std::string path = fs::absolute(GORVA_TESTCHILD).string();
  return path;
}

// The file name extension of programs here: ".exe" on Windows.
std::string exeSuffix() { return fs::path(testchild()).extension().string(); }

Command child(std::vector<std::string> args) {
  Command s;
  s.program = testchild();
  s.args = std::move(args);
  // Empty rather than none: the child gets an end of file at once, where with none it would share
  // the test's own input and could wait on it.
  s.input = "";
  s.timeout = 20s;  // nothing here may hang the suite
  return s;
}

// A fresh folder, removed again with everything in it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("gorva-proc-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    // The error_code form reports a failed removal here instead of throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Sets PATH (and the working folder) for one test, and puts them back.
struct Env {
  // Both members are initialized before the constructor's body runs, so they hold the state from
  // before PATH is changed.
  std::optional<std::string> oldPath = common::Getenv("PATH");
  fs::path oldDir = fs::current_path();
  explicit Env(const std::string& path) { common::Setenv("PATH", path); }
  ~Env() {
    if (oldPath)
      common::Setenv("PATH", *oldPath);
    else
      common::Unsetenv("PATH");
    // An Env declared after a TempDir is destroyed first, so the process has left the folder by
    // the time it is removed.
    fs::current_path(oldDir);
  }
};

TEST(WindowsCommandLine, QuotesWhatTheSplitterWouldChange) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"ssh-keygen", "-Y", "sign"}, "ssh-keygen -Y sign"},
      {{"p", ""}, "p \"\""},
      {{"p", "a b", "tab\there"}, "p \"a b\" \"tab\there\""},
      {{"p", "say \"hi\""}, "p \"say \\\"hi\\\"\""},
      // Backslashes are literal unless a quote follows them.
      {{"p", "C:\\Program Files\\x"}, "p \"C:\\Program Files\\x\""},
      {{"p", "C:\\dir\\"}, "p C:\\dir\\"},
      {{"p", "C:\\my dir\\"}, "p \"C:\\my dir\\\\\""},
      {{"p", "a\\\"b"}, "p \"a\\\\\\\"b\""},
      {{"p", "\\\\\""}, "p \"\\\\\\\\\\\"\""},
      {{"p", "url.dll,FileProtocolHandler", "https://x.test/a?b=1&c=%20"},
       "p url.dll,FileProtocolHandler https://x.test/a?b=1&c=%20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(WindowsCommandLine(c.words), c.want);
  }
}

TEST(Run, ArgumentsArriveIntact) {
  // Words that a splitter, a shell or a wildcard expansion would alter: blanks, nothing at all,
  // quotes, runs of backslashes before a quote or at the end, non-ASCII UTF-8 and variable names.
  std::vector<std::string> words = {"a b", "", "'q'", "\"dq\"", "say \"hi\" now", "back\\slash", "trail\\",
                                    "trail two\\\\", "x\\\"y", "\\\\\"", "tab\there", "\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
                                    "*", "$HOME", "%PATH%", "a&b|c<d>e^f"};
  std::vector<std::string> args{"args"};
  args.insert(args.end(), words.begin(), words.end());
  Outcome o = proc::Run(child(args));
  ASSERT_FALSE(o.startError) << *o.startError;
  std::string want;
  // The brackets make an empty word visible and show where each word ends, so a split or joined
  // argument cannot pass unnoticed.
  for (const auto& w : words) want += "[" + w + "]\n";
  EXPECT_EQ(o.out, want);
  EXPECT_EQ(o.status, 0);
}

TEST(Run, Children) {
  // Sixteen times the 65536-byte buffer of the POSIX pump, so input and output must pass in many
  // pieces.
  std::string mib(1 << 20, 'x');
  // Every 97th byte varies (a at 0, t at 97, since 97 % 26 is 19), so that lost or swapped pieces
  // change the text and not only its length.
  for (std::size_t i = 0; i < mib.size(); i += 97) mib[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string name;
    Command cmd;
    std::string out, err;
    int status;
  };
  // Takes the command by value, so each case gets its own copy with the input replaced.
  auto withInput = [](Command s, std::string input) {
    s.input = std::move(input);
    return s;
  };
  std::vector<Case> cases = {
      {"both streams", child({"out", "out", "err", "err"}), "out", "err", 0},
      {"a mebibyte through cat", withInput(child({"cat"}), mib), mib, "", 0},
      // The child fills stderr before it reads its input: both sides must keep moving.
      {"stderr full before input is read", withInput(child({"zeros-err", "1048576", "cat", "exit", "4"}), mib), mib,
       std::string(1 << 20, '\0'), 4},
      {"a child that reads none of its input", withInput(child({"exit", "0"}), mib), "", "", 0},
      {"no input at all", child({"cat"}), "", "", 0},
      {"exit 3", child({"exit", "3"}), "", "", 3},
      {"exit 255", child({"exit", "255"}), "", "", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = proc::Run(c.cmd);
    EXPECT_FALSE(o.startError) << *o.startError;
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.status, c.status);
    // Compared inside EXPECT_TRUE so that a failure prints the sizes, not a mebibyte of text.
    EXPECT_TRUE(o.out == c.out) << "out has " << o.out.size() << " bytes";
    EXPECT_TRUE(o.err == c.err) << "err has " << o.err.size() << " bytes";
  }
}

TEST(Run, TimeLimitEndsTheChild) {
  // The two modes reach the limit in different places on POSIX: with collected streams the pump is
  // still polling when the deadline passes, while without them it returns at once and the wait for
  // the child notices.
  for (bool collect : {true, false}) {
    SCOPED_TRACE(collect ? "collected" : "passed through");
    Command s = child({"sleep", "10000"});
    s.collect = collect;
    s.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    Outcome o = proc::Run(s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(o.timedOut);
    EXPECT_EQ(o.status, -1);
    EXPECT_FALSE(o.ok());
    // The lower bound shows that the child was not ended early; the upper one leaves a busy
    // machine ten times the limit.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
  }
}

TEST(Run, FinishedWithinItsLimit) {
  Command s = child({"out", "quick\n"});
  s.timeout = 10s;
  Outcome o = proc::Run(s);
  EXPECT_FALSE(o.timedOut);
  EXPECT_TRUE(o.ok());
  EXPECT_EQ(o.out, "quick\n");
}

TEST(Run, NotFound) {
  // The empty name has no separator either, so it goes through the PATH lookup and must give the
  // same message as an unknown program.
  for (std::string program : {"gorva-no-such-program", ""}) {
    SCOPED_TRACE(program);
    Command s;
    s.program = program;
    Outcome o = proc::Run(s);
    ASSERT_TRUE(o.startError);
    EXPECT_EQ(*o.startError, "executable file not found in PATH");
    EXPECT_FALSE(o.ok());
  }
}

TEST(LookPath, NeverTheCurrentFolder) {
  TempDir dir;
  fs::create_directory(dir.path / "bin");
  const std::string name = "gorva-planted-test";
  fs::copy_file(testchild(), dir.path / (name + exeSuffix()));
  // A second copy in bin, so that the relative entries below have something to find as well as the
  // empty ones and the dot.
  fs::copy_file(testchild(), dir.path / "bin" / (name + exeSuffix()));
  std::string sep = exeSuffix().empty() ? ":" : ";";
  // With a colon this gives two empty entries in front, one at the end, and between them the dot
  // and three relative spellings of bin. None is absolute, so none may be searched.
  Env env(sep + sep + "." + sep + "bin" + sep + "./bin" + sep + ".\\bin" + sep);
  // Moved only after env has noted the old folder, which its destructor returns to.
  fs::current_path(dir.path);

  EXPECT_EQ(LookPath(name), std::nullopt);
  Command s;
  s.program = name;
  Outcome o = proc::Run(s);
  EXPECT_EQ(o.startError, "executable file not found in PATH");
  EXPECT_FALSE(fs::exists(dir.path / "testchild-ran"));

  // An absolute entry still serves.
  Env absolute((dir.path / "bin").string());
  // The inner Env is destroyed before the outer one, so PATH goes back first to the relative list
  // and then to its original value.
  auto found = LookPath(name);
  ASSERT_TRUE(found);
  EXPECT_EQ(fs::path(*found), dir.path / "bin" / (name + exeSuffix()));
}

TEST(ExitCode, Rules) {
  struct Case {
    std::string name;
    Outcome o;
    int code;
    std::optional<common::Error> err;
  };
  Outcome notFound;
  notFound.startError = "executable file not found in PATH";
  Outcome status3;
  status3.status = 3;
  // A status of -1 without the timeout flag is passed on as it is; with the flag, below, the code
  // becomes 1 and an error is added.
  Outcome signalled;
  signalled.status = -1;
  Outcome timedOut;
  timedOut.status = -1;
  timedOut.timedOut = true;
  std::vector<Case> cases = {
      {"success", Outcome{}, 0, std::nullopt},
      {"a status is passed on", status3, 3, std::nullopt},
      {"ended by a signal", signalled, -1, std::nullopt},
      {"not found", notFound, 1,
       common::Error{"error", "cannot run ssh: executable file not found in PATH"}},
      {"outlived its limit", timedOut, 1, common::Error{"error", "cannot run ssh: timed out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [code, err] = ExitCode(c.o, "ssh");
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(err, c.err);
  }
}

// Windows: PATHEXT, batch files, the system folder.

TEST(LookPath, ExtensionsFromPathext_WindowsOnly) {
#ifndef _WIN32
  GTEST_SKIP() << "PATHEXT and .exe names are Windows' own";
#else
  TempDir dir;
  fs::copy_file(testchild(), dir.path / "prog.exe");
  fs::copy_file(testchild(), dir.path / "other.com");
  std::ofstream(dir.path / "script.bat") << "@echo ran\r\n";
  std::ofstream(dir.path / "script.cmd") << "@echo ran\r\n";
  // A file of the bare name itself, to show that the lookup wants prog.exe and does not settle for
  // an exact match without an extension.
  std::ofstream(dir.path / "prog") << "not a program\r\n";
  Env env(dir.path.string());
  struct Case {
    std::string pathext;
    std::string name;
    std::optional<std::string> want;
  };
  std::string d = dir.path.string() + "\\";
  // The found path keeps the caller's spelling of the name, so PROG gives PROG.exe. An empty
  // PATHEXT must still find an .exe, and a batch file must be refused even when its extension is
  // listed or typed out.
  std::vector<Case> cases = {
      {".COM;.EXE;.BAT;.CMD", "prog", d + "prog.exe"},
      {".COM;.EXE;.BAT;.CMD", "PROG", d + "PROG.exe"},
      {".COM;.EXE;.BAT;.CMD", "prog.exe", d + "prog.exe"},
      {".COM;.EXE;.BAT;.CMD", "other", d + "other.com"},
      {".EXE", "other", std::nullopt},
      {"", "prog", d + "prog.exe"},
      // Batch files would run through cmd.exe, which reads the arguments by other rules.
      {".BAT;.CMD;.EXE", "script", std::nullopt},
      {".BAT;.CMD;.EXE", "script.bat", std::nullopt},
  };
  // Env looks after PATH and the folder only, so PATHEXT is saved and put back by hand. The checks
  // in the loop are EXPECTs, which do not leave the test before that happens.
  std::optional<std::string> oldExt = common::Getenv("PATHEXT");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pathext + " " + c.name);
    common::Setenv("PATHEXT", c.pathext);
    EXPECT_EQ(LookPath(c.name), c.want);
  }
  if (oldExt)
    common::Setenv("PATHEXT", *oldExt);
  else
    common::Unsetenv("PATHEXT");
  // Names with a folder in them follow the same rules: no batch files, and a missing extension is
  // filled in.
  EXPECT_EQ(LookPath(d + "script.bat"), std::nullopt);
  EXPECT_EQ(LookPath(d + "prog"), d + "prog.exe");
#endif
}

TEST(LookPath, SystemFolderWithoutPath_WindowsOnly) {
#ifndef _WIN32
  GTEST_SKIP() << "the system folder is a Windows notion";
#else
  Env env("");
  auto found = LookPath("rundll32");
  ASSERT_TRUE(found);
  // Only the file name is compared, as the system folder differs between machines.
  EXPECT_EQ(fs::path(*found).filename().string(), "rundll32.exe");
#endif
}

// POSIX: shells, permission bits, signals, descriptors.

#ifndef _WIN32
Command sh(std::string script, std::vector<std::string> extra = {}) {
  Command s;
  s.program = "sh";
  // The word after the script becomes $0, so the extra words start at $1 and "$@" expands to
  // exactly those.
  s.args = {"-c", std::move(script), "sh"};
  s.args.insert(s.args.end(), extra.begin(), extra.end());
  s.input = "";
  s.timeout = 10s;
  return s;
}
#endif

TEST(Run, ShellChildren_PosixOnly_NeedsSh) {
#ifdef _WIN32
  GTEST_SKIP() << "needs sh and POSIX signals; the portable cases run with the test child";
#else
  struct Case {
    std::string name;
    Command cmd;
    std::string out;
    int status;
  };
  // Has no input set, so it shares the test's standard input, and no time limit.
  Command echo;
  echo.program = "/bin/echo";  // a path is used as given
  echo.args = {"hello", "world"};
  // The shell that kills itself has no exit status, hence -1.
  std::vector<Case> cases = {
      {"echo by path", echo, "hello world\n", 0},
      {"killed by a signal", sh("kill -9 $$"), "", -1},
      {"arguments arrive intact", sh("printf '[%s]\\n' \"$@\"", {"a b", "", "'q'", "\"dq\"", "$HOME", "*"}),
       "[a b]\n[]\n['q']\n[\"dq\"]\n[$HOME]\n[*]\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = proc::Run(c.cmd);
    EXPECT_FALSE(o.startError) << *o.startError;
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
  }
#endif
}

TEST(Run, NoDescriptorLeaks_LinuxOnly_ProcFs) {
#ifdef _WIN32
  GTEST_SKIP() << "reads /proc; on Windows only the three streams are in the child's handle list";
#else
  // The descriptors that a child of ours inherits when nothing of ours leaks: its three streams,
  // and whatever this test process was itself given without close-on-exec.
  std::set<std::string> want = {"0", "1", "2"};
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::string name = e.path().filename().string();
    int flags = fcntl(std::stoi(name), F_GETFD);
    // Descriptors marked close-on-exec vanish when the child starts, so only the unmarked ones are
    // expected there.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) want.insert(name);
  }
  // Every pipe of ours is open while the child starts; none may reach it.
  // The listing's own descriptor is gone once the names are read, so that -e drops it.
  Command s = sh("for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo \"${f##*/}\"; done; true");
  s.input = "some input";
  Outcome o = proc::Run(s);
  EXPECT_EQ(o.status, 0);
  // Sets, because the shell lists the names in text order, where 10 comes before 2.
  std::set<std::string> seen;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  EXPECT_EQ(seen, want);
#endif
}

TEST(Run, CannotStart_PosixOnly_PermissionBits) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no execute bit";
#else
  TempDir dir;
  std::ofstream(dir.path / "not-executable") << "#!/bin/sh\n";
  // Without any execute bit even root may not run the file, so the case holds for every user.
  fs::permissions(dir.path / "not-executable", fs::perms::owner_read);
  struct Case {
    std::string program;
    std::string want;
  };
  // Both programs contain a slash, so the PATH lookup is bypassed and the message is the system's
  // own for the failed start.
  std::vector<Case> cases = {
      {(dir.path / "missing").string(), "No such file or directory"},
      {(dir.path / "not-executable").string(), "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Command s;
    s.program = c.program;
    Outcome o = proc::Run(s);
    ASSERT_TRUE(o.startError);
    EXPECT_EQ(*o.startError, c.want);
  }
#endif
}

TEST(LookPath, FirstExecutableFileInOrder_PosixOnly_PermissionBits) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no execute bit; PATHEXT decides there";
#else
  TempDir dir;
  auto write = [](const fs::path& p, fs::perms perms) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, perms);
  };
  for (const char* d : {"a", "b", "c", "d"}) fs::create_directory(dir.path / d);
  write(dir.path / "a" / "prog", fs::perms::owner_read | fs::perms::owner_write);
  // A folder normally carries execute bits, so a check of permissions alone would accept it; the
  // test for a regular file is what rejects it.
  fs::create_directory(dir.path / "b" / "prog");
  write(dir.path / "c" / "prog", fs::perms::owner_all);
  write(dir.path / "d" / "prog", fs::perms::owner_all);
  auto p = [&](const char* d) { return (dir.path / d).string(); };
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // The first case must pass over a file that cannot be executed and a folder before it reaches c.
  // The second puts d first, with a final slash that must not be doubled in the result.
  std::vector<Case> cases = {
      {p("a") + ":" + p("b") + ":" + p("c") + ":" + p("d"), p("c") + "/prog"},
      {p("d") + "/:" + p("c"), p("d") + "/prog"},
      {p("a") + ":" + p("b"), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Env env(c.path);
    EXPECT_EQ(LookPath("prog"), c.want);
  }
  // Made for its destructor, which restores PATH after the line below removes it. A PATH that is
  // not set is a different case from the empty one above.
  Env env(p("c"));
  common::Unsetenv("PATH");
  EXPECT_EQ(LookPath("prog"), std::nullopt);
#endif
}

}  // namespace
}  // namespace gorva::proc
