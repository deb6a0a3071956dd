/*
 * Tests the removal of an old tunnel in two halves. The command runs through Main with a fake
 * computer, which counts the stops and gives a preset answer, so no system command is run; the
 * real computer object is then tested with a runner that records commands instead of starting
 * them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/text.hpp"
#include "main.hpp"
#include "testkit.hpp"

namespace gorva::app {
namespace {

using testkit::Harness;

// The default answer is success, as a default std::expected<void, Failure> holds no error.
struct fakeComputer : Computer {
  int stops = 0;
  std::expected<void, Failure> answer;
  std::expected<void, Failure> Stop() override {
    ++stops;
    return answer;
  }
};

struct deviceRun {
  int code;
  std::string out, err;
};

// Calls Main itself so that the fake computer can be put into the IO. The two writers append to r
// by reference, so r has to outlive the call.
deviceRun run(Harness& h, const ComputerPtr& computer, const std::vector<std::string>& words) {
  IO io = h.io();
  deviceRun r{};
  io.Stdout = [&](std::string_view t) { r.out += t; };
  io.Stderr = [&](std::string_view t) { r.err += t; };
  io.Computer = computer;
  r.code = Main(words, io);
  return r;
}

// Has to match the path that the command derives, device.json beside the settings file.
std::filesystem::path statePath(const Harness& h) { return h.home.path() / ".config/gorva/device.json"; }

void writeState(const Harness& h, const std::string& text) {
  std::filesystem::create_directories(statePath(h).parent_path());
  std::ofstream(statePath(h)) << text;
}

// The cases follow the command's order: the gateway check, the name from the state file, the stop,
// then forgetting the state. A failure at any step must leave an existing state file in place, so
// that the removal can be tried again.
TEST(DeviceRm, Cases) {
  struct Case {
    std::string name;
    std::string state;  // empty: no state file
    std::string gwKey;
    std::expected<void, Failure> stop;
    int wantStops;
    std::string wantOut, wantErr;
    bool stateStays;
  } cases[] = {
      {"a tunnel", R"({"name":"laptop","address":"10.9.0.2"})", "", {}, 1,
       "removed the tunnel of the device laptop from this computer\n", "", false},
      {"no state", "", "", {}, 0, "", "gorva: this computer has no Gorva tunnel\n", false},
      {"a state without a name", R"({"address":"10.9.0.2"})", "", {}, 0, "", "gorva: this computer has no Gorva tunnel\n",
       true},
      {"the removal fails", R"({"name":"laptop"})", "",
       std::unexpected(common::Error::error("sudo rm -f /etc/wireguard/gorva.conf stopped with exit code 1")), 1, "",
       "gorva: sudo rm -f /etc/wireguard/gorva.conf stopped with exit code 1\n", true},
      {"inside a VM", R"({"name":"laptop"})", "SHA256:vm", {}, 0, "",
       "gorva: gorva device rm removes a tunnel on your computer: run it there\n", true},
  };
  for (const auto& c : cases) {
    Harness h;
    if (!c.state.empty()) writeState(h, c.state);
    if (!c.gwKey.empty()) h.env.set("GORVA_GW_KEY", c.gwKey);
    auto computer = std::make_shared<fakeComputer>();
    computer->answer = c.stop;
    // The extra word is accepted but has no effect: the name in the output is the one from the
    // state file.
    auto r = run(h, computer, {"device", "rm", "whatever"});
    // The expected code follows from the table: 1 whenever an error text is expected, otherwise 0.
    EXPECT_EQ(r.code, c.wantErr.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(r.out, c.wantOut) << c.name;
    EXPECT_EQ(r.err, c.wantErr) << c.name;
    EXPECT_EQ(computer->stops, c.wantStops) << c.name;
    EXPECT_EQ(std::filesystem::exists(statePath(h)), c.stateStays) << c.name;
    // The removal is local: no call may reach the service in any case.
    EXPECT_TRUE(h.backend->sent.empty()) << c.name;
  }
}

TEST(ThisComputer, StopsTheTunnelThroughTheRunner) {
  std::vector<std::string> ran;
  // Records each command as one line and returns a default Outcome, which Stop takes as success.
  auto computer = thisComputer([&](const proc::Command& s) {
    std::vector<std::string> words{s.program};
    words.insert(words.end(), s.args.begin(), s.args.end());
    ran.push_back(common::Join(words, " "));
    return proc::Outcome{};
  });
  ASSERT_TRUE(computer->Stop());
#ifdef _WIN32
  // No tunnel of an older client exists on Windows: nothing to run.
  EXPECT_TRUE(ran.empty());
#else
  // This build's system decides which commands; the last one always removes the interface's file.
  ASSERT_FALSE(ran.empty());
  // Only the end is compared, so words in front of rm, such as sudo, make no difference.
  EXPECT_TRUE(common::HasSuffix(ran.back(), "rm -f /etc/wireguard/gorva.conf")) << ran.back();
#endif
}

}  // namespace
}  // namespace gorva::app
