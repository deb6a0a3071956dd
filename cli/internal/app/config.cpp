/*
 * Finds, reads and writes the two settings and runs the command that shows or sets them.
 * LoadConfig puts the environment over the settings file and fills gaps with defaults; the command
 * changes the given values in a loaded Config, and Save writes both back.
 */
#include "config.hpp"

#include <fmt/printf.h>

#include "build.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "runner.hpp"
#include "tree.hpp"

namespace gorva::app {

using common::JoinPath;

namespace {

// Without a known home folder, paths become relative to the current one.
std::string homeOrDot() {
  std::string home = common::HomeDir();
  return home.empty() ? "." : home;
}

// A settings file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t maxSettingsBytes = 1 << 20;

}  // namespace

std::string ConfigPath() {
  std::string base = common::GetenvOr("XDG_CONFIG_HOME");
  if (base.empty()) base = JoinPath(homeOrDot(), ".config");
  return JoinPath(JoinPath(base, "gorva"), "cli.json");
}

std::string LoggedOutPath() { return JoinPath(common::Dir(ConfigPath()), "logged-out"); }

// Looks only for the public half, in this order: with id_rsa.pub and id_ecdsa.pub present the
// answer is id_ecdsa. A check that fails counts as absent, and with none found the first name is
// given anyway.
std::string defaultKey() {
  std::string ssh = JoinPath(homeOrDot(), ".ssh");
  for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
    std::string key = JoinPath(ssh, name);
    if (common::Exists(key + ".pub").value_or(false)) return key;
  }
  return JoinPath(ssh, "id_ed25519");
}

std::string ExpandUser(const std::string& path) {
  if (path == "~") return homeOrDot();
  // Forms such as "~x/a" stay as they are. A backslash after the tilde counts on every system.
  if (path.size() < 2 || path[0] != '~' || (path[1] != '/' && path[1] != '\\')) return path;
  std::string joined = homeOrDot();
  // The rest joins with single separators of the system; redundant ones are dropped.
  for (std::size_t i = 2; i < path.size();) {
    while (i < path.size() && common::IsPathSeparator(path[i])) ++i;
    std::size_t end = i;
    while (end < path.size() && !common::IsPathSeparator(path[end])) ++end;
    // With the home /h, "~/a//b/" joins "a", then "b", to /h/a/b; the empty piece after the last
    // separator is skipped.
    if (end > i) joined = JoinPath(joined, path.substr(i, end - i));
    i = end;
  }
  return joined;
}

Config LoadConfig() {
  Config c;
  if (auto bytes = common::ReadFile(ConfigPath(), maxSettingsBytes); bytes && *bytes) {
    if (auto v = common::Decode(**bytes); v && v->isMap()) {
      // A value that is not text is passed over, so {"api":5} leaves the default to apply.
      if ((*v)["api"].isText()) c.API = (*v)["api"].text();
      if ((*v)["key"].isText()) c.Key = (*v)["key"].text();
    }
  }
  if (c.API.empty()) c.API = build::DefaultAPI;
  // The order matters for empty variables: an empty GORVA_API stays empty, as its default was
  // filled in before, while an empty GORVA_KEY still gets the default key below.
  if (auto api = common::Getenv("GORVA_API")) c.API = *api;
  if (auto key = common::Getenv("GORVA_KEY")) c.Key = *key;
  if (c.Key.empty()) c.Key = defaultKey();
  return c;
}

std::expected<std::string, std::string> Save(const Config& c) {
  std::string path = ConfigPath();
  if (auto made = common::MakeDirs(common::Dir(path), 0755); !made) return std::unexpected(made.error());
  // The format has no quotes around the values because jsonString supplies them along with the
  // escapes.
  std::string text =
      fmt::sprintf("{\n \"api\": %s,\n \"key\": %s\n}\n", common::jsonString(c.API), common::jsonString(c.Key));
  if (auto written = common::WriteFileAtomic(path, text, 0644); !written) return std::unexpected(written.error());
  return path;
}

argv::Command configTree() {
  return noun("config", "this device's settings: show them or set them",
              VerbsFunc([=] { return std::vector<argv::Command>{
                  verb("show", "show the API and the key that this device uses"),
                  verb("set", "set the API, the key or both",
                       {option("--api", fmt::format("the address of the Gorva API (default {})", build::DefaultAPI)),
                        option("--key", "the SSH key that signs your requests, e.g. ~/.ssh/id_ed25519")}),
              }; }));
}

Outcome runner::config(Config c) {
  // Refuses show as well as set, before any file is written.
  if (!common::GetenvOr("GORVA_GW_KEY").empty()) return fail(CliError{"config is for your device"});
  if (Parsed.Path.size() > 1 && Parsed.Path[1] == "set") {
    std::string api = Parsed.Str("api");
    std::string key = Parsed.Str("key");
    if (api.empty() && key.empty()) return fail(CliError{"give --api, --key or both"});
    if (!api.empty()) c.API = api;
    if (!key.empty()) c.Key = ExpandUser(key);
    // Both values are saved, so one that came from the environment or a default is written to the
    // file too.
    auto saved = Save(c);
    if (!saved) return fail(common::SysError{saved.error()});
    out(fmt::sprintf("saved %s\n", *saved));
  }
  out(fmt::sprintf("api  %s\nkey  %s\n", c.API, c.Key));
  return {};
}

}  // namespace gorva::app
