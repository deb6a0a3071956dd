#pragma once
// Request tokens, SSH key fingerprints and the PKCE pieces of the login.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "error.hpp"

namespace gorva::common {

// "SHA256:" and the unpadded base64 of the digest of the key data, as OpenSSH shows it.
// A malformed line is an Error with the code "invalid".
std::expected<std::string, Failure> Fingerprint(std::string_view publicKeyLine);

// The signed part of a token: {"exp":<exp>,"fp":"<fingerprint>"}, exactly, without blanks.
std::string TokenPayload(std::string_view fingerprint, std::int64_t exp);

// "grv0.", the payload, ".", the signature, both in URL-safe base64 without padding.
std::string EncodeToken(std::string_view payload, std::string_view signature);

// The S256 challenge of a PKCE verifier.
std::string PKCEChallenge(std::string_view verifier);

// n secure random bytes in URL-safe base64 without padding; an error when the system's secure
// random source fails.
std::expected<std::string, Failure> randomURLSafe(std::size_t n);

}  // namespace gorva::common
