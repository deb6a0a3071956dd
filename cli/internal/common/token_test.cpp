/*
 * Checks fingerprints against the real ssh-keygen, tokens by taking them apart again, and digests
 * and the PKCE challenge against published values. The ssh-keygen test creates keys in a temporary
 * folder and runs shell commands, so it and its helpers are built only outside Windows. The
 * remaining tests need no files, and only the one for random text depends on the system's random
 * source.
 */
#include "token.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto.hpp"
#include "text.hpp"

namespace gorva::common {
namespace {

#ifndef _WIN32
// A folder of its own for the keys a test makes, removed at the end.
struct KeyDir {
  std::filesystem::path path;
  KeyDir() {
    // mkdtemp replaces the six X in place, so it needs a writable string and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "gorva-token-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~KeyDir() {
    // With an error code the removal reports failure without throwing, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The output of a shell command line made of fixed words and a temporary path.
std::string shell(const std::string& cmd) {
  std::string out;
  // Only the command's standard output arrives here. If it cannot be started the result is empty,
  // and the caller notices that by the number of fields.
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}
#endif

std::string hex(std::string_view bytes) {
  std::string out;
  // Reading each byte as unsigned keeps one such as 0xE3 from being formatted as a negative
  // number.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Undoes the URL-safe form for DecodeBase64Std, which knows only the standard alphabet and insists
// on padding: "Zg" becomes "Zg==". Text that still does not decode gives a marker that no expected
// value equals.
std::string fromURLSafe(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  return DecodeBase64Std(s).value_or("<not base64>");
}

TEST(Fingerprint, EqualsWhatOpenSSHPrints_PosixOnly_RealSshKeygen) {
#ifdef _WIN32
  GTEST_SKIP() << "needs OpenSSH's ssh-keygen and a shell; the keys' fingerprints are the same bytes everywhere";
#else
  KeyDir dir;
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    SCOPED_TRACE(type);
    std::string key = (dir.path / type).string();
    // The empty passphrase and the input from /dev/null keep ssh-keygen from waiting for an
    // answer. ASSERT ends the test here because the later steps need the key files.
    ASSERT_EQ(std::system(fmt::format("ssh-keygen -q -t {} -N '' -C 'me@host' -f '{}' </dev/null", type, key).c_str()),
              0);
    // "256 SHA256:... me@host (ED25519)": the second field is the fingerprint.
    std::vector<std::string> listed = Fields(shell(fmt::format("ssh-keygen -lf '{}.pub'", key)));
    ASSERT_GE(listed.size(), 2u);
    auto fp = Fingerprint(readAll(key + ".pub"));
    ASSERT_TRUE(fp.has_value()) << Text(fp.error());
    EXPECT_EQ(*fp, listed[1]);
  }
#endif
}

TEST(Fingerprint, MalformedLines) {
  // "ssh-ed25519" as a length-prefixed text, then a byte of key data.
  std::string ed = Base64Std(std::string("\0\0\0\x0bssh-ed25519\x01", 16));
  // The prefix announces 11 bytes but only the 6 of "ssh-ed" follow, so the length check has to
  // refuse it before the names are compared.
  std::string shortType = Base64Std(std::string("\0\0\0\x0bssh-ed", 10));
  struct Case {
    std::string line;
    std::string code, message;
  };
  const std::string notKey = "that does not look like an SSH public key (expected e.g. 'ssh-ed25519 AAAA... comment')";
  // The first three lines have fewer than two fields. "AAAA" is valid base64 but gives 3 bytes,
  // too few for the length prefix, and the ssh-rsa row carries data that names another type.
  std::vector<Case> cases = {
      {"", "invalid", notKey},
      {"ssh-ed25519", "invalid", notKey},
      {"   ssh-ed25519   ", "invalid", notKey},
      {"ssh-ed25519 !!!!", "invalid", "the key data is not a valid ssh-ed25519 key"},
      {"ssh-ed25519 AAAA", "invalid", "the key data is not a valid ssh-ed25519 key"},  // padding-free, 3 bytes
      {"ssh-ed25519 AAA=", "invalid", "the key data is not a valid ssh-ed25519 key"},  // 2 bytes
      {"ssh-rsa " + ed + " me", "invalid", "the key data is not a valid ssh-rsa key"},
      {"ssh-ed25519 " + shortType, "invalid", "the key data is not a valid ssh-ed25519 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto fp = Fingerprint(c.line);
    ASSERT_FALSE(fp.has_value());
    EXPECT_EQ(CodeOf(fp.error()), c.code);
    EXPECT_EQ(Text(fp.error()), c.message);
  }
  // Any type is accepted as long as the data names it.
  auto fp = Fingerprint("ssh-ed25519 " + ed);
  ASSERT_TRUE(fp.has_value());
  // The digest is taken over all 16 raw bytes: 4 of length, 11 of name and 1 of key data.
  EXPECT_EQ(*fp, "SHA256:" + Base64Std(SHA256(std::string("\0\0\0\x0bssh-ed25519\x01", 16)), false));
  EXPECT_EQ(fp->find('='), std::string::npos);
}

TEST(Token, PayloadBytes) {
  EXPECT_EQ(TokenPayload("SHA256:abc/+def", 1700003600), R"({"exp":1700003600,"fp":"SHA256:abc/+def"})");
  EXPECT_EQ(TokenPayload("a<b>&\"c", 7), R"({"exp":7,"fp":"a\u003cb\u003e\u0026\"c"})");
}

TEST(Token, PartsAreURLSafeWithoutPadding) {
  std::string payload = TokenPayload("SHA256:x", 1700003600);
  // Lengths that leave one and two bytes over, and bytes that need the URL-safe alphabet.
  std::string sig = "-----BEGIN SSH SIGNATURE-----\n\xfb\xff\xfe?>\n-----END SSH SIGNATURE-----\n";
  std::string token = EncodeToken(payload, sig);
  ASSERT_TRUE(HasPrefix(token, "grv0."));
  // The base64 alphabet has no ".", so exactly two dots mean that the three parts can be split
  // without doubt.
  EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
  EXPECT_EQ(token.find_first_of("=+/"), std::string::npos) << token;
  // The search starts at 5, just after "grv0.", to skip the dot at index 4.
  std::size_t second = token.find('.', 5);
  EXPECT_EQ(fromURLSafe(token.substr(5, second - 5)), payload);
  EXPECT_EQ(fromURLSafe(token.substr(second + 1)), sig);
}

TEST(Crypto, SHA256KnownDigests) {
  EXPECT_EQ(hex(SHA256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(SHA256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PKCE, ChallengeOfTheRFCExample) {
  // The verifier is hashed as the characters it consists of; decoding it from base64 first would
  // give another challenge.
  EXPECT_EQ(PKCEChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PKCE, RandomURLSafeLengthsAndAlphabet) {
  // 32 bytes are ten groups of three with two left over, so 40 + 3 = 43 characters; 16 bytes give
  // 20 + 2 = 22. Zero bytes are allowed and give an empty text.
  for (auto [bytes, chars] : {std::pair{32u, 43u}, {16u, 22u}, {0u, 0u}}) {
    auto a = randomURLSafe(bytes);
    auto b = randomURLSafe(bytes);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->size(), chars);
    EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // Two empty texts are equal by nature, so only real random bytes are compared. For 16 of them
    // a chance repeat has a probability of 2^-128.
    if (bytes > 0) {
      EXPECT_NE(*a, *b);
    }
  }
}

}  // namespace
}  // namespace gorva::common
