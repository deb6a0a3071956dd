/*
 * Takes down a WireGuard tunnel with the host's own commands and reads or deletes the state file
 * that holds the device's name. Stop picks the commands by system and passes them through asRoot
 * and specOf to the runner it is given. The steps before the last go through tryRun, so their
 * outcome is dropped; the removal of the files goes through mustRun and decides the result.
 */
#include "tunnel/tunnel.hpp"

#include <vector>

#include <fmt/printf.h>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/render.hpp"
#include "common/text.hpp"

namespace gorva::tunnel {

namespace {

using Words = std::vector<std::string>;

constexpr std::string_view wireguardConf = "/etc/wireguard/gorva.conf";
// A state file is a few hundred bytes.
constexpr std::size_t maxStateBytes = 1 << 20;

// The command as it runs: behind sudo unless this process is root.
Words asRoot(const Host& h, Words words) {
  if (!h.root) words.insert(words.begin(), "sudo");
  return words;
}

// The first word becomes the program, so words must not be empty.
proc::Command specOf(const Words& words, bool collect) {
  proc::Command s;
  s.program = words.front();
  s.args.assign(words.begin() + 1, words.end());
  s.collect = collect;
  return s;
}

// Runs with our standard input, its output discarded; how it ends does not matter.
void tryRun(const Host& h, const Words& words, const proc::Runner& run) { run(specOf(asRoot(h, words), true)); }

// Runs with our streams; it has to start and succeed.
std::expected<void, common::Failure> mustRun(const Host& h, const Words& words, const proc::Runner& run) {
  // Kept whole because the error text shows the command as it ran, sudo included.
  Words full = asRoot(h, words);
  proc::Outcome o = run(specOf(full, false));
  auto [code, err] = proc::ExitCode(o, full.front());
  if (err) return std::unexpected(*err);
  if (code != 0)
    return std::unexpected(
        common::Error::error(fmt::sprintf("%s stopped with exit code %d", common::Join(full, " "), code)));
  return {};
}

}  // namespace

// Each failure ends in an empty name, be it an unreadable file, broken JSON, something other than
// a map or a null name. A name that is not text is converted, so 12 gives "12".
std::string ThisDevice(const std::string& statePath) {
  auto bytes = common::ReadFile(statePath, maxStateBytes);
  if (!bytes || !*bytes) return "";
  auto v = common::Decode(**bytes);
  if (!v || !v->isMap() || (*v)["name"].isNull()) return "";
  return common::Str((*v)["name"]);
}

void Forget(const std::string& statePath) { (void)common::RemoveFile(statePath); }

std::expected<void, common::Failure> Stop(const Host& host, std::string_view launchdLabel, const proc::Runner& run) {
  std::string conf(wireguardConf);
  switch (host.system) {
    case System::Windows:
      return {};
    case System::MacOS: {
      std::string label(launchdLabel);
      tryRun(host, {"launchctl", "bootout", "system/" + label}, run);
      // env sets the PATH behind sudo, so wg-quick is also looked up in the Homebrew folders.
      tryRun(host, {"env", "PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "wg-quick", "down", "gorva"},
             run);
      return mustRun(host, {"rm", "-f", "/Library/LaunchDaemons/" + label + ".plist", conf}, run);
    }
    case System::Systemd:
      // Has to come before the removal, because wg-quick reads the configuration file to take the
      // interface down.
      tryRun(host, {"systemctl", "disable", "--now", "wg-quick@gorva"}, run);
      return mustRun(host, {"rm", "-f", conf}, run);
    case System::Other:
      tryRun(host, {"wg-quick", "down", "gorva"}, run);
      return mustRun(host, {"rm", "-f", conf}, run);
  }
  return {};
}

}  // namespace gorva::tunnel
