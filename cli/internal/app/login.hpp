#pragma once
// The browser login of this device: its key and the key's name, the approval in the workspace
// that comes back to the loopback listener, the exchange of the approval code for the account,
// and the SSH settings for every tenant.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "listener.hpp"
#include "proc/proc.hpp"

namespace gorva::app {

using common::Failure;

// The "invalid" Error when the name is not a key name; what says what the name names.
std::optional<common::Error> ValidateKeyName(std::string_view name, std::string_view what);

// Makes an ed25519 key without a passphrase at the path unless the path or its ".pub" exists;
// whether it made one.
std::expected<bool, Failure> EnsureKey(const std::string& path, const proc::Runner& run);

// The workspace's address: GORVA_WORKSPACE, else the API's host with "api." made "workspace.".
std::expected<std::string, Failure> WorkspaceURL(const std::string& api);

struct approval {
  std::string code;
  std::string verifier;
};

// How long the login waits; tests shorten them.
struct waitLimits {
  std::chrono::milliseconds wait{std::chrono::minutes(10)};
  std::chrono::milliseconds grace{std::chrono::seconds(2)};
  listenerLimits listener;
};

// Opens the listener, prints the link (and opens it when asked), and waits for the first
// callback. The listener is shut down on every way out.
std::expected<approval, Failure> waitForCode(const std::string& workspace, const std::string& publicKey, bool open,
                                             const std::function<void(const std::string&)>& print,
                                             const std::function<void(const std::string&)>& opener,
                                             const waitLimits& limits = {});

// The operating system's name for this computer (login_posix.cpp / login_windows.cpp).
std::expected<std::string, std::string> systemHostname();

}  // namespace gorva::app
