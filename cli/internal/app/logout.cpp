// Logout: this device only. The SSH settings, the cached token and a key that login made go;
// the logged-out marker stays until the next login.
#include <fmt/printf.h>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/token.hpp"
#include "config.hpp"
#include "runner.hpp"
#include "signer.hpp"
#include "sshconfig/sshconfig.hpp"

namespace gorva::app {

using common::Error;

namespace {

constexpr std::string_view markerText = "gorva logout wrote this file. gorva login removes it.\n";
// A public key line is a few kilobytes at most.
constexpr std::size_t maxPublicKeyBytes = 1 << 20;

}  // namespace

// Takes this computer's access away step by step and stops at the first failure. A later run can
// finish the work, as settings already removed and a missing marker do not stop it.
Outcome runner::logout(Config c) {
  if (!common::GetenvOr("GORVA_GW_KEY").empty()) return fail(CliError{"log out on your computer: gorva logout"});
  std::string key = ExpandUser(c.Key);
  // The setting may name the public half: "id.pub" becomes "id", and both paths are built from
  // that.
  if (common::HasSuffix(key, ".pub")) key.resize(key.size() - 4);
  std::string pubPath = key + ".pub";
  std::string marker = LoggedOutPath();
  bool wasLoggedOut = common::Exists(marker).value_or(false);

  sshconfig::Removed removed = sshconfig::Remove("");
  if (removed.err) return fail(Error::error(fmt::sprintf("cannot remove the ssh settings: %s", *removed.err)));
  if (auto gone = common::RemoveFile(TokenCachePath()); !gone)
    return fail(Error::error(fmt::sprintf("cannot remove the cached token: %s", gone.error())));

  // Read before the files go, because the last message still needs the fingerprint.
  auto bytes = common::ReadFile(pubPath, maxPublicKeyBytes);
  std::vector<std::string> words = common::Fields(bytes && *bytes ? **bytes : std::string());
  std::string fingerprint;
  if (words.size() >= 2)
    if (auto fp = common::Fingerprint(words[0] + " " + words[1])) fingerprint = *fp;
  // Exactly three words: "ssh-ed25519 AAAA gorva" counts, a comment such as "me@laptop" or "gorva
  // laptop" does not, and that key is kept.
  bool madeByLogin = words.size() == 3 && words[2] == "gorva";

  // Only with nothing left to remove; a repeated logout that still finds settings or a made key
  // goes on.
  if (wasLoggedOut && removed.paths.empty() && !madeByLogin) {
    out("this computer is logged out already\n");
    return {};
  }
  // The marker is written before the key is deleted, so a key that cannot be removed still leaves
  // the computer marked as logged out.
  if (auto dir = common::MakeDirs(common::Dir(marker), 0755); !dir) return fail(common::SysError{dir.error()});
  if (auto w = common::WriteFileAtomic(marker, std::string(markerText), 0644); !w) return fail(common::SysError{w.error()});
  if (!removed.paths.empty())
    out(fmt::sprintf("removed the ssh settings of your VMs: %s\n", common::Join(removed.paths, ", ")));
  if (madeByLogin) {
    for (const std::string& path : {key, pubPath})
      if (auto gone = common::RemoveFile(path); !gone)
        return fail(Error::error(fmt::sprintf("cannot remove the key %s: %s", path, gone.error())));
    out(fmt::sprintf("removed the key that gorva login made: %s\n", key));
  } else if (!fingerprint.empty()) {
    out(fmt::sprintf("kept the key %s: gorva login did not make it, and other programs can use it\n", key));
  }
  out("logged out: this computer does not act as you until gorva login\n");
  if (!fingerprint.empty())
    out(fmt::sprintf("your user still has the key %s: remove it on the Permissions page of the workspace\n", fingerprint));
  return {};
}

}  // namespace gorva::app
