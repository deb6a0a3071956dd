#pragma once
// This computer's device tunnel: a WireGuard interface named gorva that an older client set up,
// recorded with the device's name in a state file that the client only reads and deletes.

#include <expected>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "proc/proc.hpp"

namespace gorva::tunnel {

enum class System { Windows, MacOS, Systemd, Other };

// What decides the removal commands: the system, and whether they need sudo.
struct Host {
  System system = System::Other;
  bool root = false;
};

// This process's system and effective user (tunnel_posix.cpp / tunnel_windows.cpp).
Host ThisHost();

// The device's name from the state file; empty when there is no readable file with a name.
std::string ThisDevice(const std::string& statePath);

// Deletes the state file; errors are ignored.
void Forget(const std::string& statePath);

// Takes the tunnel down with the host's commands. launchdLabel names the macOS job.
std::expected<void, common::Failure> Stop(const Host& host, std::string_view launchdLabel, const proc::Runner& run);

}  // namespace gorva::tunnel
