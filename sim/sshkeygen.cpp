/*
 * Runs ssh-keygen as a child process to fingerprint public keys and verify signatures, turning a
 * failed run into an error text. Both functions block for up to the shared time limit, so callers
 * should not hold a busy lock.
 */
#include "sshkeygen.hpp"

#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "names.hpp"
#include "proc/proc.hpp"

namespace gorva::sim {

namespace {

constexpr std::chrono::seconds kLimit{20};

// Standard error is preferred; if it is blank, status 255 gives "ssh-keygen exited with 255".
std::string failureText(const proc::Outcome& o) {
  if (o.startError) return "cannot run ssh-keygen: " + *o.startError;
  if (o.timedOut) return "ssh-keygen timed out";
  std::string err(common::TrimSpace(o.err));
  return err.empty() ? fmt::format("ssh-keygen exited with {}", o.status) : err;
}

}  // namespace

std::expected<std::string, std::string> KeyFingerprint(std::string_view keyLine) {
  auto o = proc::Run({"ssh-keygen", {"-l", "-E", "sha256", "-f", "-"}, std::string(keyLine) + "\n", true, kLimit});
  if (!o.ok()) return std::unexpected(failureText(o));
  auto f = common::Fields(o.out);
  // The output looks like "256 SHA256:abc comment (ED25519)", so the second field is the
  // fingerprint.
  if (f.size() < 2 || !common::HasPrefix(f[1], "SHA256:"))
    return std::unexpected("ssh-keygen printed no fingerprint");
  return f[1];
}

std::expected<void, std::string> VerifySignature(const std::string& dir, const std::string& allowedSigners,
                                                 std::string_view principal, std::string_view payload,
                                                 std::string_view signature) {
  // Random names keep concurrent checks off each other's files, and a generator per thread needs
  // no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string sigPath = common::JoinPath(dir, fmt::format("sig-{:016x}", rng()));
  if (auto w = common::WriteFileAtomic(sigPath, std::string(signature), 0600); !w)
    return std::unexpected("cannot write the signature: " + w.error());
  auto o = proc::Run({"ssh-keygen",
                      {"-Y", "verify", "-f", allowedSigners, "-I", std::string(principal), "-n",
                       std::string(SignatureNamespace), "-s", sigPath},
                      std::string(payload),
                      true,
                      kLimit});
  std::error_code ec;
  // Removed before the outcome is examined, so a failed check leaves no file either; a removal
  // error does not change the result.
  std::filesystem::remove(sigPath, ec);
  if (!o.ok()) return std::unexpected(failureText(o));
  return {};
}

}  // namespace gorva::sim
