#pragma once
// The request signer: bearer tokens signed with the device's SSH key through ssh-keygen, cached
// for an hour in a private file.

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.hpp"
#include "config.hpp"
#include "io.hpp"
#include "proc/proc.hpp"

namespace gorva::app {

using common::Failure;

// The token cache record, written with its keys in this order.
struct cachedToken {
  std::string Token;
  std::int64_t Exp = 0;
  std::string FP;
  std::string API;
};

struct Signer {
  Config config;
  std::string cache;  // the token cache file
  Clock now;
  proc::Runner run;  // starts ssh-keygen

  // A token for the key and API of the settings: the cached one while more than five minutes of
  // it remain, else a new one.
  std::expected<std::string, Failure> Token() const;
  // The public key line of the settings' key.
  std::expected<std::string, Failure> PublicKey() const;
  // The armoured SSH signature of the payload, through the agent first when there is one.
  std::expected<std::string, Failure> sign(std::string_view payload) const;
  // The cached record and whether it can be trusted at all.
  std::pair<cachedToken, bool> cached() const;
  // Writes the cache; failures are ignored, the token is still good.
  void save(const std::string& token, std::int64_t exp, const std::string& fp, const std::string& api) const;
};

std::string TokenCachePath();

// The system's own message of a failed file operation, without the operation or the path.
std::string osErr(const std::error_code& ec);
std::string osErr(const std::exception& e);

}  // namespace gorva::app
