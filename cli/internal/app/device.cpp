// The hidden device rm: takes down the device tunnel that an older client set up, and forgets it.
#include <fmt/printf.h>

#include "build.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "config.hpp"
#include "runner.hpp"
#include "tunnel/tunnel.hpp"

namespace gorva::app {

namespace {

// The tunnel's state file lies beside the settings file.
std::string deviceStatePath() { return common::JoinPath(common::Dir(ConfigPath()), "device.json"); }

struct thisComputerImpl : Computer {
  explicit thisComputerImpl(proc::Runner run) : run(std::move(run)) {}
  std::expected<void, Failure> Stop() override { return tunnel::Stop(tunnel::ThisHost(), build::LaunchdLabel, run); }
  proc::Runner run;
};

}  // namespace

ComputerPtr thisComputer(proc::Runner run) { return std::make_shared<thisComputerImpl>(std::move(run)); }

Outcome runner::oldDeviceRm() {
  if (!common::GetenvOr("GORVA_GW_KEY").empty())
    return fail(CliError{"gorva device rm removes a tunnel on your computer: run it there"});
  std::string state = deviceStatePath();
  std::string name = tunnel::ThisDevice(state);
  if (name.empty()) return fail(CliError{"this computer has no Gorva tunnel"});
  if (auto stopped = Computer->Stop(); !stopped) return fail(stopped.error());
  tunnel::Forget(state);
  out(fmt::sprintf("removed the tunnel of the device %s from this computer\n", name));
  return {};
}

}  // namespace gorva::app
