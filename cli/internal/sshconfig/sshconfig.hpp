#pragma once
// The managed OpenSSH settings file gorva.conf: one account block per tenant that routes
// <vm>.<tenant>.<domain> through the service's SSH gateway, and the Include line at the top of the
// user's own config that pulls it in. Every function that takes a folder uses Dir() for "".

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gorva::sshconfig {

// Whether this build runs on Windows (sshconfig_posix.cpp / sshconfig_windows.cpp).
bool BuildIsWindows();

struct Options {
  // Windows quoting, forward slashes in paths, no clipboard lines.
  bool windows = BuildIsWindows();
};

// The SSH folder: the home folder (or "." without one) joined with ".ssh".
std::string Dir();

// Whether a name from the service may go into the file: ASCII letters, digits, ".", "-" and "_",
// not empty and not starting with "-".
bool ValidName(std::string_view name);

// Writes or replaces the account's block (keeping its VM names) and makes sure of the Include
// line. The managed file's path, or the error.
std::expected<std::string, std::string> Write(const std::string& account, const std::string& domain,
                                              const std::string& gateway, const std::string& keyPath,
                                              const std::string& folder, const Options& opts = {});

// Rewrites every block in the current form; writes only on a change. A missing file is no error.
std::expected<void, std::string> Refresh(const std::string& folder, const Options& opts = {});

// The accounts of the blocks, in file order; empty when the file cannot be read.
std::vector<std::string> Accounts(const std::string& folder);

struct Named {
  bool found = false;  // the account has a block
  std::optional<std::string> err;
};

// Sets the VM names of the account's block (names that are not valid are left out) and rewrites
// the other blocks as Refresh does.
Named NameVMs(const std::string& account, const std::vector<std::string>& names, const std::string& folder,
              const Options& opts = {});

struct Removed {
  std::vector<std::string> paths;  // changed or deleted, in order
  std::optional<std::string> err;
};

// Takes the Include line out, cuts the blocks out of the managed file (deleting it when nothing
// else is left) and deletes the known-hosts file.
Removed Remove(const std::string& folder, const Options& opts = {});

// The ProxyCommand value for the key K, the gateway G and the known-hosts file H.
std::string ProxyCommand(const std::string& keyPath, const std::string& gateway, const std::string& knownHosts,
                         bool windows);
std::string ShellQuote(std::string_view s);
std::string WindowsQuote(std::string_view s);

}  // namespace gorva::sshconfig
