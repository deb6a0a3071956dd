#pragma once
// The SHA-256 digest, and random bytes from the system's secure source (getrandom here, BCrypt on
// Windows).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace gorva::common {

// The SHA-256 digest of the bytes: 32 raw bytes.
std::string SHA256(std::string_view bytes);

// n bytes from the system's secure random source, or the reason it failed. There is no weaker
// fallback: a caller that gets an error must not make up its own randomness.
std::expected<std::string, std::string> SecureRandom(std::size_t n);

}  // namespace gorva::common
