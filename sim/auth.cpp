/*
 * Checks a request token in separate steps: its form, its expiry, and then the costly signature
 * check, whose successes are remembered. Verify does not compare the claims with the token text,
 * so both must come from the same ParseToken call. The memory may be used from several threads and
 * is guarded by mu_.
 */
#include "auth.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/token.hpp"
#include "sshkeygen.hpp"

namespace gorva::sim {

namespace {

constexpr std::size_t kMaxToken = 16 * 1024;
constexpr std::int64_t kMaxLife = 3600 + 300;
constexpr std::string_view kBegin = "-----BEGIN SSH SIGNATURE-----\n";
constexpr std::string_view kEnd = "-----END SSH SIGNATURE-----\n";

bool urlSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Unpadded URL-safe base64 in its one canonical spelling (unused low bits zero).
std::expected<std::string, std::string> decodeURL(std::string_view part, std::string_view what) {
  // A length of 4n + 1 cannot occur, because one leftover character carries just 6 bits, less than
  // a byte.
  if (part.empty() || part.size() % 4 == 1 || !std::all_of(part.begin(), part.end(), urlSafe))
    return std::unexpected(fmt::format("the {} is not unpadded URL-safe base64", what));
  std::string b64(part);
  std::replace(b64.begin(), b64.end(), '-', '+');
  std::replace(b64.begin(), b64.end(), '_', '/');
  // Restores the padding the standard decoder expects: 6 characters get 2 signs, 8 characters get
  // none.
  b64.append((4 - b64.size() % 4) % 4, '=');
  auto bytes = common::DecodeBase64Std(b64);
  // Encoding the bytes again catches other spellings: "QR" holds the same byte as "QQ", but
  // encodes back to "QQ" and is refused.
  if (!bytes || common::Base64URL(*bytes) != part)
    return std::unexpected(fmt::format("the {} is not unpadded URL-safe base64", what));
  return *bytes;
}

}  // namespace

std::expected<TokenClaims, std::string> ParseToken(std::string_view token) {
  if (token.size() > kMaxToken) return std::unexpected("the token is too long");
  if (!common::HasPrefix(token, "grv0.")) return std::unexpected("the token does not begin with grv0.");
  std::string_view rest = token.substr(5);
  auto dot = rest.find('.');
  if (dot == rest.npos || rest.find('.', dot + 1) != rest.npos)
    return std::unexpected("the token is not grv0.<payload>.<signature>");
  auto payload = decodeURL(rest.substr(0, dot), "payload");
  if (!payload) return std::unexpected(payload.error());
  auto signature = decodeURL(rest.substr(dot + 1), "signature");
  if (!signature) return std::unexpected(signature.error());

  auto v = common::Decode(*payload);
  if (!v || !v->isMap() || v->map().size() != 2 || !(*v)["exp"].isNumber() || !(*v)["fp"].isText())
    return std::unexpected("the payload is not {\"exp\":N,\"fp\":\"...\"}");
  auto exp = common::ParseInt64(std::get<common::Number>((*v)["exp"].storage()).text);
  const std::string& fp = (*v)["fp"].text();
  // Rebuilding the payload from its two values refuses extra spaces, another key order or another
  // spelling of the number.
  if (!exp || *payload != common::TokenPayload(fp, *exp))
    return std::unexpected("the payload is not {\"exp\":N,\"fp\":\"...\"}");
  if (!common::HasPrefix(fp, "SHA256:")) return std::unexpected("the fingerprint is not SHA256:...");

  const std::string& sig = *signature;
  if (!common::HasPrefix(sig, kBegin) || !common::HasSuffix(sig, kEnd) || sig.find('\r') != sig.npos)
    return std::unexpected("the signature is not one armoured SSH signature");
  return TokenClaims{*payload, sig, *exp, fp};
}

// With now at 1000, exp passes from 1001 to 4900. The token's exp is only compared, never added
// to, so a huge value cannot overflow.
std::expected<void, std::string> CheckExpiry(const TokenClaims& c, std::int64_t now) {
  if (c.exp <= now) return std::unexpected("the request token expired");
  if (c.exp > now + kMaxLife) return std::unexpected("the request token expires more than an hour ahead");
  return {};
}

TokenVerifier::TokenVerifier(std::string dir, std::string allowedSigners)
    : dir_(std::move(dir)), allowedSigners_(std::move(allowedSigners)) {}

std::expected<void, std::string> TokenVerifier::Verify(std::string_view token, const TokenClaims& c,
                                                       std::int64_t now) {
  {
    std::lock_guard lock(mu_);
    auto it = verified_.find(token);
    if (it != verified_.end() && it->second > now) return {};
  }
  // The principal of each allowed-signers line is its key's fingerprint, so this also proves
  // that the key named in the payload is the one that signed.
  if (auto r = VerifySignature(dir_, allowedSigners_, c.fp, c.payload, c.signature); !r)
    return std::unexpected(r.error());
  // The lock is not held during the signature check, so a slow check does not hold up other
  // callers. Two threads may therefore check the same token at once; the second emplace then
  // changes nothing.
  std::lock_guard lock(mu_);
  // Dropping expired entries at each new success keeps the map from growing without end.
  std::erase_if(verified_, [&](const auto& e) { return e.second <= now; });
  verified_.emplace(token, c.exp);
  return {};
}

void TokenVerifier::Forget() {
  std::lock_guard lock(mu_);
  verified_.clear();
}

}  // namespace gorva::sim
