#pragma once
// The service's own checks of names and emails that callers type.

#include <expected>
#include <string>
#include <string_view>

#include "app/build.hpp"

namespace gorva::sim {

inline constexpr std::string_view SignatureNamespace = app::build::SignatureNamespace;

// Tenant names: a-z, 0-9 and single hyphens inside, at most 20 characters.
bool ValidTenantName(std::string_view name);

// Emails are kept trimmed and in lower case; valid means one "@" with text on both sides and no
// blank or control character.
std::string NormalEmail(std::string_view email);
bool ValidEmail(std::string_view email);

// "type base64" of a public key line (the comment dropped), or why it is not one. Only the
// characters of a key type and of base64 pass, so the text is safe in an allowed-signers line.
std::expected<std::string, std::string> PublicKeyText(std::string_view line);

}  // namespace gorva::sim
