/*
 * Tests the removal commands and the state file without touching a real tunnel. FakeRunner takes
 * the place of the process runner: it records each command that Stop hands over and answers with a
 * prepared outcome, so the tests can compare command lines and play through failures. The
 * StateFile tests work on a real file in a temporary folder of their own.
 */
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/text.hpp"

namespace gorva::tunnel {
namespace {

struct Ran {
  std::string line;  // program and arguments joined by blanks
  bool collect;
  bool input;
};

// Records each command and answers with the outcome the test gives for its program.
struct FakeRunner {
  std::vector<Ran> ran;
  std::map<std::string, proc::Outcome> outcomes;  // by the command's first argument after sudo

  proc::Runner runner() {
    // The function holds a pointer to this object, so the FakeRunner has to outlive it and stay in
    // place.
    return [this](const proc::Command& s) {
      std::vector<std::string> words{s.program};
      words.insert(words.end(), s.args.begin(), s.args.end());
      ran.push_back({common::Join(words, " "), s.collect, s.input.has_value()});
      // Looks behind sudo, so "sudo rm -f x" and "rm -f x" both get the outcome stored for rm.
      std::string key = s.program == "sudo" ? s.args.front() : s.program;
      auto it = outcomes.find(key);
      // A program without a prepared outcome counts as started and ended with code 0.
      return it == outcomes.end() ? proc::Outcome{} : it->second;
    };
  }
};

proc::Outcome exited(int status) {
  proc::Outcome o;
  o.status = status;
  return o;
}

proc::Outcome notStarted(const std::string& why) {
  proc::Outcome o;
  o.startError = why;
  return o;
}

// Covers the order of the commands, sudo for users other than root, and Windows, where no command
// may run at all.
TEST(Stop, CommandsBySystem) {
  struct Case {
    std::string name;
    Host host;
    std::vector<std::string> want;  // the commands, "try" ones collected
  } cases[] = {
      {"windows", {System::Windows, false}, {}},
      {"macos as user",
       {System::MacOS, false},
       {"sudo launchctl bootout system/cloud.gorva.device",
        "sudo env PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin wg-quick down gorva",
        "sudo rm -f /Library/LaunchDaemons/cloud.gorva.device.plist /etc/wireguard/gorva.conf"}},
      {"systemd as root",
       {System::Systemd, true},
       {"systemctl disable --now wg-quick@gorva", "rm -f /etc/wireguard/gorva.conf"}},
      {"systemd as user",
       {System::Systemd, false},
       {"sudo systemctl disable --now wg-quick@gorva", "sudo rm -f /etc/wireguard/gorva.conf"}},
      {"other as root", {System::Other, true}, {"wg-quick down gorva", "rm -f /etc/wireguard/gorva.conf"}},
  };
  for (const auto& c : cases) {
    FakeRunner f;
    auto r = Stop(c.host, "cloud.gorva.device", f.runner());
    EXPECT_TRUE(r) << c.name;
    // Has to stop the test on a difference, since the loop below uses the same index for both
    // lists.
    ASSERT_EQ(f.ran.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(f.ran[i].line, c.want[i]) << c.name;
      // Every command keeps our standard input (sudo may ask); only the last one shows its output.
      EXPECT_FALSE(f.ran[i].input) << c.name;
      // With three commands, the first two are collected and the third is not.
      EXPECT_EQ(f.ran[i].collect, i + 1 < c.want.size()) << c.name << " " << c.want[i];
    }
  }
}

// One tried command ends with a code and the other does not even start, yet both calls succeed.
// The four recorded commands, two for each call, show that the removal still ran.
TEST(Stop, FailuresOfTheTriedCommandsAreIgnored) {
  FakeRunner f;
  f.outcomes["systemctl"] = exited(5);
  f.outcomes["wg-quick"] = notStarted("executable file not found in PATH");
  EXPECT_TRUE(Stop({System::Systemd, true}, "l", f.runner()));
  EXPECT_TRUE(Stop({System::Other, true}, "l", f.runner()));
  EXPECT_EQ(f.ran.size(), 4u);
}

TEST(Stop, TheRemovalMustWork) {
  struct Case {
    std::string name;
    Host host;
    proc::Outcome rm;
    std::string want;
  } cases[] = {
      {"exit code", {System::Other, false}, exited(1),
       "sudo rm -f /etc/wireguard/gorva.conf stopped with exit code 1"},
      {"exit code as root", {System::Systemd, true}, exited(3), "rm -f /etc/wireguard/gorva.conf stopped with exit code 3"},
      {"sudo missing", {System::Other, false}, notStarted("executable file not found in PATH"),
       "cannot run sudo: executable file not found in PATH"},
  };
  for (const auto& c : cases) {
    FakeRunner f;
    // Only rm gets an outcome, so the tried command before it succeeds and the error can come from
    // the removal alone. In the last case the text names sudo, because that is the program that
    // could not be started.
    f.outcomes["rm"] = c.rm;
    auto r = Stop(c.host, "l", f.runner());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(common::Text(r.error()), c.want) << c.name;
    EXPECT_EQ(common::CodeOf(r.error()), "error") << c.name;
  }
}

// Gives each test its own folder, with a random number in its name so that parallel runs do not
// meet.
class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("gorva-tunnel-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the path so that a case can be written and read in one expression; each call replaces
  // the earlier content.
  std::string write(const std::string& text) {
    std::ofstream(path(), std::ios::binary) << text;
    return path();
  }
  std::string path() const { return (dir_ / "device.json").string(); }

  std::filesystem::path dir_;
};

// A number or a truth value is turned into text, so true reads as "True". Null, a missing name, a
// list, JSON that breaks off and an empty file all give an empty name, as do a missing file and a
// folder in its place.
TEST_F(StateFile, ThisDevice) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"name":"laptop","ip":"10.0.0.2"})", "laptop"},
      {R"({"name":12})", "12"},
      {R"({"name":true})", "True"},
      {R"({"name":null})", ""},
      {R"({"other":"x"})", ""},
      {R"(["laptop"])", ""},
      {R"({"name":)", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ThisDevice(write(c.text)), c.want) << c.text;
  std::filesystem::remove(path());
  EXPECT_EQ(ThisDevice(path()), "");
  // A folder where the file should be cannot be read.
  std::filesystem::create_directory(path());
  EXPECT_EQ(ThisDevice(path()), "");
}

TEST_F(StateFile, Forget) {
  write(R"({"name":"laptop"})");
  Forget(path());
  EXPECT_FALSE(std::filesystem::exists(path()));
  Forget(path());  // nothing there: no error, nothing happens
  EXPECT_FALSE(std::filesystem::exists(path()));
}

}  // namespace
}  // namespace gorva::tunnel
