#pragma once
// Request tokens: "grv0." + base64url(payload) + "." + base64url(armoured SSH signature).

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace gorva::sim {

struct TokenClaims {
  std::string payload;  // the signed bytes
  std::string signature;
  std::int64_t exp = 0;
  std::string fp;
};

// The strict form: both parts unpadded URL-safe base64, the payload exactly
// {"exp":N,"fp":"..."} as a client writes it, the signature one armoured SSH signature.
std::expected<TokenClaims, std::string> ParseToken(std::string_view token);

// A token lives at most an hour; a few minutes more allow for clocks that differ.
std::expected<void, std::string> CheckExpiry(const TokenClaims& c, std::int64_t now);

// Signature checks with a memory of the tokens already verified, until they expire, so a client
// that reuses its token costs one ssh-keygen run per hour.
class TokenVerifier {
 public:
  TokenVerifier(std::string dir, std::string allowedSigners);

  std::expected<void, std::string> Verify(std::string_view token, const TokenClaims& c, std::int64_t now);
  void Forget();

 private:
  std::string dir_;
  std::string allowedSigners_;
  std::mutex mu_;
  std::map<std::string, std::int64_t, std::less<>> verified_;  // token -> exp
};

}  // namespace gorva::sim
