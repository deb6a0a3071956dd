/*
 * Computes SSH key fingerprints, the parts of a request token and the random and hashed values of
 * the login. Signing is left to the caller: it signs the text from TokenPayload and hands the same
 * text with the signature to EncodeToken. Functions that can fail return a Failure and do not
 * throw one.
 */
#include "token.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "crypto.hpp"
#include "json.hpp"
#include "text.hpp"

namespace gorva::common {

std::expected<std::string, Failure> Fingerprint(std::string_view publicKeyLine) {
  std::vector<std::string> fields = Fields(publicKeyLine);
  if (fields.size() < 2)
    return std::unexpected(
        Error::invalid("that does not look like an SSH public key (expected e.g. 'ssh-ed25519 AAAA... comment')"));
  const std::string& type = fields[0];
  std::optional<std::string> data = DecodeBase64Std(fields[1]);
  // The key data starts with its own type as a length-prefixed text; it must name the same type.
  bool valid = data && data->size() >= 4;
  if (valid) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*data)[i])); };
    // The length is big-endian: 00 00 00 0B is 11, the size of "ssh-ed25519". The size is known to
    // be at least 4 here, so size - 4 cannot wrap.
    std::uint32_t len = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    valid = len == type.size() && data->size() - 4 >= len && data->compare(4, len, type) == 0;
  }
  if (!valid) return std::unexpected(Error::invalid(fmt::sprintf("the key data is not a valid %s key", type)));
  // The digest covers the decoded key data only, so the comment on the line does not change it.
  return "SHA256:" + Base64Std(SHA256(*data), false);
}

std::string TokenPayload(std::string_view fingerprint, std::int64_t exp) {
  // Doubled braces are fmt's way to print one brace.
  return fmt::format("{{\"exp\":{},\"fp\":{}}}", exp, EncodeString(fingerprint));
}

std::string EncodeToken(std::string_view payload, std::string_view signature) {
  return "grv0." + Base64URL(payload) + "." + Base64URL(signature);
}

std::string PKCEChallenge(std::string_view verifier) { return Base64URL(SHA256(verifier)); }

std::expected<std::string, Failure> randomURLSafe(std::size_t n) {
  auto bytes = SecureRandom(n);
  if (!bytes)
    return std::unexpected(Error::error(fmt::sprintf("the system's secure random source failed: %s", bytes.error())));
  return Base64URL(*bytes);
}

}  // namespace gorva::common
