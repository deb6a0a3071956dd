#include "proc/proc.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace gorva::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Spec sh(std::string script, std::vector<std::string> extra = {}) {
  Spec s;
  s.program = "sh";
  s.args = {"-c", std::move(script), "sh"};
  s.args.insert(s.args.end(), extra.begin(), extra.end());
  s.input = "";
  s.timeout = 10s;  // nothing here may hang the suite
  return s;
}

// A fresh folder, removed again with everything in it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "gorva-proc-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void writeProgram(const fs::path& p, const std::string& text, fs::perms perms) {
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

// Sets PATH (and the working folder) for one test, and puts them back.
struct Env {
  std::optional<std::string> oldPath;
  fs::path oldDir = fs::current_path();
  explicit Env(const std::string& path) {
    if (const char* p = getenv("PATH")) oldPath = p;
    setenv("PATH", path.c_str(), 1);
  }
  ~Env() {
    if (oldPath) setenv("PATH", oldPath->c_str(), 1);
    else unsetenv("PATH");
    fs::current_path(oldDir);
  }
};

TEST(Run, Children) {
  std::string mib(1 << 20, 'x');
  for (std::size_t i = 0; i < mib.size(); i += 97) mib[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string name;
    Spec spec;
    std::string out, err;
    int status;
  };
  auto withInput = [](Spec s, std::string input) {
    s.input = std::move(input);
    s.timeout = 10s;
    return s;
  };
  Spec cat;
  cat.program = "cat";
  Spec echo;
  echo.program = "/bin/echo";  // a path is used as given
  echo.args = {"hello", "world"};
  std::vector<Case> cases = {
      {"both streams", sh("printf out; printf err >&2"), "out", "err", 0},
      {"a mebibyte through cat", withInput(cat, mib), mib, "", 0},
      // The child fills stderr before it reads its input: both sides must keep moving.
      {"stderr full before input is read",
       withInput(sh("head -c 1048576 /dev/zero >&2; cat; exit 4"), mib), mib,
       std::string(1 << 20, '\0'), 4},
      {"a child that reads none of its input", withInput(sh("exit 0"), mib), "", "", 0},
      {"echo by path", echo, "hello world\n", "", 0},
      {"exit 3", sh("exit 3"), "", "", 3},
      {"exit 255", sh("exit 255"), "", "", 255},
      {"killed by a signal", sh("kill -9 $$"), "", "", -1},
      {"arguments arrive intact", sh("printf '[%s]\\n' \"$@\"", {"a b", "", "'q'", "\"dq\"", "$HOME", "*"}),
       "[a b]\n[]\n['q']\n[\"dq\"]\n[$HOME]\n[*]\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = proc::Run(c.spec);
    EXPECT_FALSE(o.startError) << *o.startError;
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.status, c.status);
    EXPECT_TRUE(o.out == c.out) << "out has " << o.out.size() << " bytes";
    EXPECT_TRUE(o.err == c.err) << "err has " << o.err.size() << " bytes";
  }
}

// The descriptors that a child of ours inherits when nothing of ours leaks: its three streams,
// and whatever this test process was itself given without close-on-exec.
std::set<std::string> inheritable() {
  std::set<std::string> fds = {"0", "1", "2"};
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::string name = e.path().filename().string();
    int flags = fcntl(std::stoi(name), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(name);
  }
  return fds;
}

TEST(Run, NoDescriptorLeaks) {
  std::set<std::string> want = inheritable();
  // Every pipe of ours is open while the child starts; none may reach it.
  // The listing's own descriptor is gone once the names are read, so that -e drops it.
  Spec s = sh("for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo \"${f##*/}\"; done; true");
  s.input = "some input";
  Outcome o = proc::Run(s);
  EXPECT_EQ(o.status, 0);
  std::set<std::string> seen;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  EXPECT_EQ(seen, want);
}

TEST(Run, TimeLimitEndsTheChild) {
  for (bool collect : {true, false}) {
    SCOPED_TRACE(collect ? "collected" : "passed through");
    Spec s;
    s.program = "sleep";
    s.args = {"10"};
    s.collect = collect;
    s.timeout = 200ms;
    auto start = std::chrono::steady_clock::now();
    Outcome o = proc::Run(s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(o.timedOut);
    EXPECT_EQ(o.status, -1);
    EXPECT_FALSE(o.ok());
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 500ms);
  }
}

TEST(Run, FinishedWithinItsLimit) {
  Spec s = sh("echo quick");
  s.timeout = 5s;
  Outcome o = proc::Run(s);
  EXPECT_FALSE(o.timedOut);
  EXPECT_TRUE(o.ok());
  EXPECT_EQ(o.out, "quick\n");
}

TEST(Run, CannotStart) {
  TempDir dir;
  writeProgram(dir.path / "not-executable", "#!/bin/sh\n", fs::perms::owner_read);
  struct Case {
    std::string program;
    std::string want;
  };
  std::vector<Case> cases = {
      {"gorva-no-such-program", "executable file not found in PATH"},
      {"", "executable file not found in PATH"},
      {(dir.path / "missing").string(), "No such file or directory"},
      {(dir.path / "not-executable").string(), "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Spec s;
    s.program = c.program;
    Outcome o = proc::Run(s);
    ASSERT_TRUE(o.startError);
    EXPECT_EQ(*o.startError, c.want);
    EXPECT_FALSE(o.ok());
  }
}

TEST(LookPath, NeverTheCurrentFolder) {
  TempDir dir;
  fs::create_directory(dir.path / "bin");
  const std::string planted = "#!/bin/sh\ntouch \"" + (dir.path / "ran").string() + "\"\n";
  writeProgram(dir.path / "gorva-planted-test", planted, fs::perms::owner_all);
  writeProgram(dir.path / "bin" / "gorva-planted-test", planted, fs::perms::owner_all);
  Env env("::.:bin:./bin:/usr/bin:/bin:");
  fs::current_path(dir.path);

  EXPECT_EQ(LookPath("gorva-planted-test"), std::nullopt);
  Spec s;
  s.program = "gorva-planted-test";
  Outcome o = proc::Run(s);
  EXPECT_EQ(o.startError, "executable file not found in PATH");
  EXPECT_FALSE(fs::exists(dir.path / "ran"));

  // The absolute entries still serve.
  auto found = LookPath("sh");
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found == "/usr/bin/sh" || *found == "/bin/sh") << *found;
}

TEST(LookPath, FirstExecutableFileInOrder) {
  TempDir dir;
  for (const char* d : {"a", "b", "c", "d"}) fs::create_directory(dir.path / d);
  writeProgram(dir.path / "a" / "prog", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(dir.path / "b" / "prog");
  writeProgram(dir.path / "c" / "prog", "#!/bin/sh\n", fs::perms::owner_all);
  writeProgram(dir.path / "d" / "prog", "#!/bin/sh\n", fs::perms::owner_all);
  auto p = [&](const char* d) { return (dir.path / d).string(); };
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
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
  Env env(p("c"));
  unsetenv("PATH");
  EXPECT_EQ(LookPath("prog"), std::nullopt);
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

}  // namespace
}  // namespace gorva::proc
