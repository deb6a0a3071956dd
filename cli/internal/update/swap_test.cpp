/*
 * Exercises the swap on real files: first a table of small text files, then a copied child program
 * that is replaced while it runs, and last the cleanup beside the test binary. The two swap tests
 * work in temporary folders of their own, while the cleanup test writes into the folder of the
 * test executable.
 */
#include "update/swap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "common/fs.hpp"
#include "proc/proc.hpp"

namespace gorva::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("gorva-update-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    // The error_code overload reports a failed cleanup instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The temporary stream closes at the end of the statement, so the bytes are on file before a test
// renames it.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Swap, Outcomes) {
  struct Case {
    std::string name;
    bool aside;
    bool hasInstalled, hasNew, hasStaleOld;
    bool ok;
    std::string installed;            // what the installed path holds afterwards ("" = nothing)
    std::optional<std::string> old;   // what the ".old" path holds afterwards
  };
  // In the third row, "old" moves to ".old", the second rename finds no new file, and "old" moves
  // back, which leaves no ".old" behind.
  std::vector<Case> cases = {
      {"aside", true, true, true, false, true, "new", "old"},
      {"aside over a stale .old", true, true, true, true, true, "new", "old"},
      {"aside, the new file is missing: the old one goes back", true, true, false, false, false, "old", std::nullopt},
      {"aside, nothing installed", true, false, true, false, false, "", std::nullopt},
      {"in place", false, true, true, false, true, "new", std::nullopt},
      {"in place, the new file is missing", false, true, false, false, false, "old", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path installed = dir.path / "gorva.exe";
    fs::path old = dir.path / "gorva.exe.old";
    fs::path next = dir.path / ".gorva-update-1234.exe";
    if (c.hasInstalled) write(installed, "old");
    if (c.hasNew) write(next, "new");
    if (c.hasStaleOld) write(old, "stale");
    auto r = swap(next.string(), installed.string(), c.aside);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
    EXPECT_EQ(fs::exists(installed) ? read(installed) : "", c.installed);
    EXPECT_EQ(fs::exists(old) ? std::optional(read(old)) : std::nullopt, c.old);
    // A successful swap moves the new file rather than copying it, so its first name must be gone.
    if (c.ok) {
      EXPECT_FALSE(fs::exists(next));
    }
  }
}

// The case that the ".old" name exists for: another copy of the program runs from the installed
// file while it is swapped. The running copy is undisturbed, and its ".old" file can go once it
// has ended.
TEST(Swap, WhileAnotherCopyRunsFromTheInstalledFile) {
  TempDir dir;
  // The copy keeps the child's own extension, since some systems need it to start a program.
  std::string suffix = fs::path(GORVA_TESTCHILD).extension().string();
  fs::path installed = dir.path / ("gorva" + suffix);
  fs::path old = dir.path / ("gorva" + suffix + ".old");
  fs::path started = dir.path / "started";
  fs::copy_file(fs::absolute(GORVA_TESTCHILD), installed);
  proc::Command cmd;
  cmd.program = installed.string();
  cmd.args = {"touch", started.string(), "sleep", "1500", "out", "still fine"};
  cmd.timeout = 30s;
  // Run hands back a finished outcome, so it needs its own thread while the test swaps the file.
  auto running = std::async(std::launch::async, [cmd] { return proc::Run(cmd); });
  // The child creates this file once it runs; the wait gives up after about 1000 times 10 ms, or
  // 10 seconds.
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started));

  fs::path next = dir.path / (".gorva-update-1" + suffix);
  write(next, "the new build");
  // Passing true tests the rename aside on every system, even where SwapRunning would use a single
  // rename.
  auto r = swap(next.string(), installed.string(), true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read(installed), "the new build");
  EXPECT_TRUE(fs::exists(old));

  // This waits for the child's run to end, so the removal below must stay after it.
  proc::Outcome o = running.get();
  EXPECT_TRUE(o.ok()) << (o.startError ? *o.startError : o.err);
  EXPECT_EQ(o.out, "still fine");
  auto removed = common::RemoveFile(old.string());
  EXPECT_TRUE(removed && *removed);
}

TEST(CleanOld, RemovesTheOldFileOfTheRunningExecutable) {
  auto exe = common::ExecutablePath();
  ASSERT_TRUE(exe) << exe.error();
  // Confirms that the path is this test binary's before a file is written next to it.
  EXPECT_EQ(fs::path(*exe).stem().string(), "update_test");
  std::string old = *exe + ".old";
  write(old, "left by an earlier update");
  CleanOld();
  EXPECT_FALSE(fs::exists(old));
  // Nothing there: nothing happens.
  CleanOld();
  EXPECT_FALSE(fs::exists(old));
}

}  // namespace
}  // namespace gorva::update
