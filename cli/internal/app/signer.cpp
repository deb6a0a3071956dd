/*
 * Gives the caller a bearer token, signed with the user's SSH key by ssh-keygen and kept in a
 * cache file between runs. Token reads the public key, takes its fingerprint and looks in the
 * cache; only when nothing there fits does it sign a new payload, encode it with the signature and
 * save it. Errors of the key or of signing go back to the caller. Trouble with the cache does not:
 * an unreadable record counts as none, and a failed save just means signing again next time.
 */
#include "signer.hpp"

#include <fmt/format.h>
#include <fmt/printf.h>

#include "build.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/token.hpp"

namespace gorva::app {

using common::Error;
using common::HasSuffix;

namespace {

constexpr std::int64_t tokenLife = 3600;
// In seconds, like tokenLife. A token is reused only while more than this is left, so one made at
// t serves from the cache until just before t + 3300 and does not run out in the middle of a call.
constexpr std::int64_t renewBefore = 300;
// Holds for one attempt; with an agent and the key file tried in turn, the wait can be twice as
// long.
constexpr auto signLimit = std::chrono::seconds(120);
// A key line or a cache record is a few kilobytes at most.
constexpr std::size_t maxFileBytes = 1 << 20;
constexpr std::string_view signatureBegin = "-----BEGIN SSH SIGNATURE-----";

// The configured key may name either half of the pair; this gives the private one.
std::string withoutPub(const std::string& path) {
  return HasSuffix(path, ".pub") ? path.substr(0, path.size() - 4) : path;
}

// Makes the signature the same whether ssh-keygen ends its lines with CRLF or LF. A carriage
// return with no line feed after it is kept.
std::string crlfToLf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// Why an attempt gave no signature: the child's own words, else what became of the child.
std::string failureText(const proc::Outcome& o) {
  std::string text(common::TrimSpace(o.err));
  if (!text.empty()) return text;
  if (o.startError) return *o.startError;
  if (o.timedOut) return fmt::format("no signature within {} seconds", signLimit.count());
  if (o.status < 0) return "ended by a signal";
  // A status of 0 passes this line: the child ended well, but its output had no signature block.
  if (o.status != 0) return fmt::format("exit status {}", o.status);
  return "no signature in its output";
}

}  // namespace

// An empty XDG_CACHE_HOME counts as unset and leads to .cache in the home folder.
std::string TokenCachePath() {
  std::string base = common::GetenvOr("XDG_CACHE_HOME");
  if (base.empty()) base = common::JoinPath(ExpandUser("~"), ".cache");
  return common::JoinPath(common::JoinPath(base, "gorva"), "token.json");
}

std::string osErr(const std::error_code& ec) { return ec.message(); }

std::string osErr(const std::exception& e) {
  // The code's message is the bare reason; what() of a system_error may put more text around it.
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) return sys->code().message();
  return e.what();
}

std::expected<std::string, Failure> Signer::PublicKey() const {
  std::string path = ExpandUser(config.Key);
  if (!HasSuffix(path, ".pub")) path += ".pub";
  // There are three outcomes: an error, an empty optional for a file that does not exist, and the
  // content. The missing file gets the system's own wording below, so that both failures read
  // alike.
  auto bytes = common::ReadFile(path, maxFileBytes);
  std::string why;
  if (!bytes)
    why = bytes.error();
  else if (!*bytes)
    why = osErr(std::make_error_code(std::errc::no_such_file_or_directory));
  if (!why.empty())
    return std::unexpected(Error::error(
        fmt::sprintf("cannot read your public key %s: %s (set it: gorva config set --key PATH)", path, why)));
  return std::string(common::TrimSpace(**bytes));
}

// Tries the agent first when there is one, then the key file, and returns the first good
// signature. The payload goes in on stdin and the signature comes back on stdout, so neither is
// written to a file here.
std::expected<std::string, Failure> Signer::sign(std::string_view payload) const {
  std::string key = withoutPub(ExpandUser(config.Key));
  // The namespace is part of what is signed, so the side that checks the signature must use the
  // same one.
  std::string ns(build::SignatureNamespace);
  std::vector<std::vector<std::string>> attempts;
  // The agent holds keys whose file may be locked with a passphrase; the file is the fallback.
  if (!common::GetenvOr("SSH_AUTH_SOCK").empty())
    attempts.push_back({"-q", "-Y", "sign", "-U", "-f", key + ".pub", "-n", ns});
  attempts.push_back({"-q", "-Y", "sign", "-f", key, "-n", ns});

  std::string failure;
  for (auto& args : attempts) {
    proc::Outcome o = run(proc::Command{.program = "ssh-keygen",
                                     .args = std::move(args),
                                     .input = std::string(payload),
                                     .collect = true,
                                     .timeout = signLimit});
    // A good exit status is not enough; the output must also hold the start of a signature block.
    if (o.ok() && o.out.find(signatureBegin) != std::string::npos) return crlfToLf(o.out);
    // Overwritten by each attempt, so the message tells of the last one, the key file, and not of
    // the agent.
    failure = failureText(o);
  }
  // An ssh-keygen that does not know these options answers with a complaint about them, which
  // would tell the user little; hence the advice on versions.
  if (failure.find("unknown option") != std::string::npos || failure.find("illegal option") != std::string::npos)
    return std::unexpected(Error::error(
        fmt::sprintf("ssh-keygen could not sign with %s: %s. Gorva needs OpenSSH 8.1 or newer (ssh -V shows the "
                     "version). On Windows, update Windows or install OpenSSH from %s",
                     key, failure, build::OpenSSHWindowsURL)));
  return std::unexpected(Error::error(fmt::sprintf("ssh-keygen could not sign with %s: %s", key, failure)));
}

// The flag says whether the record holds a token of the right form. Whether it fits the key, the
// address and the time is left to Token. Wrong types make the whole record unusable, but a null
// field is let through.
std::pair<cachedToken, bool> Signer::cached() const {
  cachedToken rec;
  // A file that someone else owns, or a link to one, could hand us their token or learn ours.
  if (!common::OwnedRegularFile(cache)) return {rec, false};
  auto bytes = common::ReadFile(cache, maxFileBytes);
  if (!bytes || !*bytes) return {rec, false};
  auto v = common::Decode(**bytes);
  if (!v || !v->isMap()) return {rec, false};
  const common::Value& token = (*v)["token"];
  const common::Value& exp = (*v)["exp"];
  const common::Value& fp = (*v)["fp"];
  const common::Value& api = (*v)["api"];
  auto isTextOrNull = [](const common::Value& x) { return x.isText() || x.isNull(); };
  if (!isTextOrNull(token) || !isTextOrNull(fp) || !isTextOrNull(api)) return {rec, false};
  if (!exp.isNull()) {
    // Parsed from the number's own text, so the value does not pass through a double, and one that
    // is not a 64-bit integer spoils the record.
    auto n = exp.isNumber() ? common::ParseInt64(std::get<common::Number>(exp.storage()).text) : std::nullopt;
    if (!n) return {rec, false};
    rec.Exp = *n;
  }
  rec.Token = token.text();
  rec.FP = fp.text();
  rec.API = api.text();
  return {rec, !rec.Token.empty()};
}

// Returns nothing because the token in hand is good even if it cannot be stored.
void Signer::save(const std::string& token, std::int64_t exp, const std::string& fp, const std::string& api) const {
  // The folder holds a bearer token: nobody else may read it or plant files in it.
  if (!common::MakeDirs(common::Dir(cache), 0700)) return;
  // Whatever is in the way (a link, a file of another user) is replaced, never written through.
  if (!common::OwnedRegularFile(cache)) (void)common::RemoveFile(cache);
  // The strings go through EncodeString, which adds the quotes and escapes, while exp is written
  // as a bare integer, the form cached accepts.
  std::string record = fmt::format("{{\"token\":{},\"exp\":{},\"fp\":{},\"api\":{}}}", common::EncodeString(token), exp,
                                   common::EncodeString(fp), common::EncodeString(api));
  (void)common::WriteFileAtomic(cache, record, 0600);
}

std::expected<std::string, Failure> Signer::Token() const {
  // Read on each call, even if the cache will serve: a changed key gives another fingerprint, and
  // the token of the old key is then passed over.
  auto pub = PublicKey();
  if (!pub) return std::unexpected(pub.error());
  auto fp = common::Fingerprint(*pub);
  if (!fp) return std::unexpected(fp.error());
  std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  // The record must match both the fingerprint and the configured API, so a token made for one
  // service is not sent to another after a change of settings.
  if (auto [rec, usable] = cached(); usable && rec.FP == *fp && rec.API == config.API && t + renewBefore < rec.Exp)
    return rec.Token;
  std::int64_t exp = t + tokenLife;
  // The expiry is inside the signed payload, and the same exp is saved with the token, so the
  // cache and the token agree on when it ends.
  std::string payload = common::TokenPayload(*fp, exp);
  auto sig = sign(payload);
  if (!sig) return std::unexpected(sig.error());
  std::string token = common::EncodeToken(payload, *sig);
  save(token, exp, *fp, config.API);
  return token;
}

}  // namespace gorva::app
