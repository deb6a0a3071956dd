#pragma once
// OpenSSH as the sim's authority on keys: fingerprints and signature checks come from
// ssh-keygen itself, not from a second implementation.

#include <expected>
#include <string>
#include <string_view>

namespace gorva::sim {

// The SHA256 fingerprint of a public key line, as ssh-keygen -l prints it.
std::expected<std::string, std::string> KeyFingerprint(std::string_view keyLine);

// Checks an armoured SSH signature of the payload against the allowed-signers file for the
// principal. The signature goes to a temporary file in dir for ssh-keygen to read.
std::expected<void, std::string> VerifySignature(const std::string& dir, const std::string& allowedSigners,
                                                 std::string_view principal, std::string_view payload,
                                                 std::string_view signature);

}  // namespace gorva::sim
