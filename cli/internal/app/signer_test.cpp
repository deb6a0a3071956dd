/*
 * Runs the request signer over a temporary home folder, a clock that moves only when a test moves
 * it, and a runner that records the ssh-keygen commands it is handed. A test builds a signer, asks
 * it for a token, a signature or a public key line, then compares the result with the recorded
 * commands and the cache file on disk. The number of recorded commands shows whether a token came
 * from the cache or was signed anew. Some tests let the real ssh-keygen run, others set a fake
 * outcome. The environment has to be in place before a signer is built, because the cache path is
 * worked out at that moment.
 */
#include "signer.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "build.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/token.hpp"
#ifdef _WIN32
#include "common/win32.hpp"
#endif
#include "testkit.hpp"

namespace gorva::app {
namespace {

using testkit::readFile;

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::TempDir;

#ifdef _WIN32
// ERROR_DIRECTORY_NOT_SUPPORTED: a folder does not open as a file there.
const std::string isADirectory = common::SystemMessage(336);
#else
const std::string isADirectory = "Is a directory";
#endif

const std::string kSignature = "-----BEGIN SSH SIGNATURE-----\nU1NIU0lH\n-----END SSH SIGNATURE-----\n";

// Replaces the whole file. Binary mode keeps "\n" as one byte on Windows, so the text read back
// equals the text written.
void writeAll(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

#ifndef _WIN32
// Uses lstat, so a link is judged by its own mode and not by its target's. The mask 07777 drops
// the file type and keeps the permission, setuid, setgid and sticky bits.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
#endif

// A real key pair made by ssh-keygen; on Windows, where the tests have no ssh-keygen, a public
// key line of the right shape (the fake signer does not care about the key itself).
std::string makeKey(const fs::path& dir, const std::string& name, const std::string& type = "ed25519") {
  std::string key = (dir / name).string();
#ifdef _WIN32
  (void)type;
  // The explicit length 19 (4 + 11 + 4 bytes) is needed because the literal starts with a NUL,
  // where the plain constructor would stop. The 32 key bytes mix padding with the name:
  // "id_ed25519" gives 22 times 'k' and then its 10 letters. Two different short names therefore
  // give different keys and different fingerprints.
  std::string data = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32 - name.size() % 32, 'k') +
                     name.substr(0, name.size() % 32);
  writeAll(key + ".pub", "ssh-ed25519 " + common::Base64Std(data) + " test\n");
  writeAll(key, "not a real private key\n");
  return key;
#endif
  proc::Outcome o = proc::Run({.program = "ssh-keygen",
                               .args = {"-q", "-t", type, "-N", "", "-C", "test", "-f", key},
                               .input = "",
                               .timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(o.ok()) << o.err;
  return key;
}

// Undoes the token's URL-safe base64: maps the two replaced characters back and pads to a multiple
// of four, so 6 characters get two '='. Input that does not decode becomes a marker text, which
// makes the caller's comparison fail with something readable.
std::string fromURLSafe(std::string s) {
  std::replace(s.begin(), s.end(), '-', '+');
  std::replace(s.begin(), s.end(), '_', '/');
  while (s.size() % 4 != 0) s += '=';
  return common::DecodeBase64Std(s).value_or("<not base64>");
}

// Each test has its own home and cache folder and no agent.
class SignerTest : public ::testing::Test {
 public:
  // The home folder, the cache folder and the agent variable are all set here because the signer
  // and TokenCachePath depend on them. Without an agent socket sign goes straight to the key file,
  // so one signature is one child. Tests that want the agent set the variable again themselves.
  SignerTest() {
    env.set("HOME", home.path().string());
    env.set("USERPROFILE", home.path().string());  // the home folder on Windows
    env.set("XDG_CACHE_HOME", (home.path() / "cache").string());
    env.unset("SSH_AUTH_SOCK");
    key = makeKey(home.path(), "id_ed25519");
#ifdef _WIN32
    fake = [](const proc::Command&) {
      proc::Outcome o;
      o.out = kSignature;
      return o;
    };
#endif
  }

  // A signer over the fake clock whose children are counted and, unless fake is set, real.
  Signer signer(const std::string& api = "https://api.example") {
    // Both lambdas capture the fixture, not copies of its fields. A test can therefore move now or
    // set fake after the signer exists, and the signer sees the change at its next call.
    Config c{api, key};
    return Signer{c, TokenCachePath(), [this] { return now; },
                  [this](const proc::Command& s) {
                    specs.push_back(s);
                    return fake ? fake(s) : proc::Run(s);
                  }};
  }

  // A failure is reported here, and the empty string lets the calling test carry on to its other
  // checks.
  std::string token(const Signer& s) {
    auto t = s.Token();
    EXPECT_TRUE(t.has_value()) << common::Text(t.error());
    return t.value_or("");
  }

  fs::path cacheFile() const { return home.path() / "cache" / "gorva" / "token.json"; }

  // Declared before env, so it is destroyed after it: the folder still exists while the
  // environment object is torn down.
  TempDir home;
  ScopedEnv env;
  std::string key;
  // With one hour of validity, the first token of a test expires at 1700003600, the number the
  // expected records contain.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1'700'000'000);
  // Shared by all signers of one test, in call order. Key pairs are made through proc::Run
  // directly, so they do not appear here.
  std::vector<proc::Command> specs;
  proc::Runner fake;
};

TEST_F(SignerTest, TokenVerifiesWithOpenSSH_PosixOnly_RealSshKeygen) {
#ifdef _WIN32
  GTEST_SKIP() << "needs OpenSSH's ssh-keygen, which the Windows tests have not (see scripts/test-windows)";
#endif
  Signer s = signer();
  std::string tok = token(s);
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].program, "ssh-keygen");
  EXPECT_EQ(specs[0].args, (std::vector<std::string>{"-q", "-Y", "sign", "-f", key, "-n", "v0@gorva.cloud"}));
  EXPECT_EQ(specs[0].timeout, std::chrono::seconds(120));
  // No argument may carry token text. The payload goes to the child through its standard input,
  // which is checked below.
  for (const auto& a : specs[0].args) EXPECT_EQ(a.find("grv0."), std::string::npos);

  // grv0.<payload>.<signature>, URL-safe, unpadded.
  ASSERT_TRUE(common::HasPrefix(tok, "grv0."));
  EXPECT_EQ(std::count(tok.begin(), tok.end(), '.'), 2);
  EXPECT_EQ(tok.find_first_of("=+/"), std::string::npos);
  // The prefix "grv0." is 5 characters long, so the search from index 5 skips its own dot and
  // finds the one between payload and signature.
  std::size_t dot = tok.find('.', 5);
  std::string payload = fromURLSafe(tok.substr(5, dot - 5));
  std::string sig = fromURLSafe(tok.substr(dot + 1));
  std::string pub(common::TrimSpace(readFile(key + ".pub")));
  auto fp = common::Fingerprint(pub);
  ASSERT_TRUE(fp.has_value());
  // The exact text matters, key order included, because the signature covers these bytes:
  // 1700000000 + 3600 gives the exp.
  EXPECT_EQ(payload, "{\"exp\":1700003600,\"fp\":\"" + *fp + "\"}");
  EXPECT_EQ(specs[0].input, payload);
  EXPECT_TRUE(common::HasPrefix(sig, "-----BEGIN SSH SIGNATURE-----\n"));
  EXPECT_EQ(sig.find('\r'), std::string::npos);

  // The check the service makes, by OpenSSH itself: this key, this namespace, these bytes.
  writeAll(home.path() / "allowed", "device@test namespaces=\"v0@gorva.cloud\" " + pub + "\n");
  writeAll(home.path() / "token.sig", sig);
  auto verify = [&](const std::string& ns) {
    return proc::Run({.program = "ssh-keygen",
                      .args = {"-Y", "verify", "-f", (home.path() / "allowed").string(), "-I", "device@test", "-n", ns,
                               "-s", (home.path() / "token.sig").string()},
                      .input = payload,
                      .timeout = std::chrono::seconds(30)});
  };
  proc::Outcome ok = verify("v0@gorva.cloud");
  EXPECT_TRUE(ok.ok()) << ok.out << ok.err;
  // The same signature and payload under another namespace must be refused, which shows that the
  // namespace is part of what was signed.
  EXPECT_FALSE(verify("v0@example.org").ok());
}

TEST_F(SignerTest, CacheRecordAndReuse) {
  Signer s = signer();
  std::string first = token(s);
  auto fp = common::Fingerprint(readFile(key + ".pub"));
  EXPECT_EQ(readFile(cacheFile()),
            "{\"token\":\"" + first + "\",\"exp\":1700003600,\"fp\":\"" + *fp + "\",\"api\":\"https://api.example\"}");
  // Later in the hour, and from a new signer (a new run): no child.
  now += std::chrono::minutes(30);
  // 1800 of the 3600 seconds remain, well above the five minutes below which a token is renewed.
  EXPECT_EQ(token(signer()), first);
  EXPECT_EQ(specs.size(), 1u);
}

TEST_F(SignerTest, WhenANewTokenIsMade) {
  std::string otherKey = makeKey(home.path(), "other");
  struct Case {
    std::string name;
    std::function<void(SignerTest&, Signer&)> change;
    bool signsAgain;
  };
  // Each change is applied after a first token has been cached. The first two cases fix the edge:
  // 3299 s later 301 s remain and the token is reused, 3300 s later exactly 300 s remain and a new
  // one is made.
  std::vector<Case> cases = {
      {"301 s left", [](SignerTest& t, Signer&) { t.now += std::chrono::seconds(3600 - 301); }, false},
      {"300 s left", [](SignerTest& t, Signer&) { t.now += std::chrono::seconds(3600 - 300); }, true},
      {"expired", [](SignerTest& t, Signer&) { t.now += std::chrono::hours(2); }, true},
      {"another key", [&](SignerTest&, Signer& s) { s.config.Key = otherKey; }, true},
      {"another API", [](SignerTest&, Signer& s) { s.config.API = "https://api.example/"; }, true},
      {"corrupt cache", [](SignerTest& t, Signer&) { writeAll(t.cacheFile(), "{\"token\":\"grv0.x\",\"exp\":"); },
       true},
      {"exp not an integer",
       [](SignerTest& t, Signer&) {
         // As a plain number 1.7e10 would lie far in the future, so the record would look fresh.
         // Only the demand for an integer rejects it.
         std::string rec = readFile(t.cacheFile());
         rec.replace(rec.find("1700003600"), 10, "1.7e10");
         writeAll(t.cacheFile(), rec);
       },
       true},
      {"empty token",
       [](SignerTest& t, Signer&) {
         // Relies on the token being the first key of the record: two characters past the first
         // colon is the start of its value, and the erase runs up to the closing quote.
         std::string rec = readFile(t.cacheFile());
         std::size_t from = rec.find(':') + 2;
         rec.erase(from, rec.find('"', from) - from);
         writeAll(t.cacheFile(), rec);
       },
       true},
#ifndef _WIN32
      {"cache owned by another user",
       [](SignerTest& t, Signer&) { ASSERT_EQ(::chown(t.cacheFile().c_str(), 65534, 65534), 0); }, true},
#endif
#ifndef _WIN32
      // Links need a privilege on Windows (and Wine has none).
      {"cache is a link",
       [](SignerTest& t, Signer&) {
         // The link leads to a complete and still valid record, so the link itself is the only
         // reason to sign again.
         fs::rename(t.cacheFile(), t.home.path() / "elsewhere.json");
         fs::create_symlink(t.home.path() / "elsewhere.json", t.cacheFile());
       },
       true},
#endif
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifndef _WIN32
    if (c.name == "cache owned by another user" && ::geteuid() != 0) continue;  // chown needs root
#endif
    // Each case starts with no cache, no leftover link target and the original time, so it cannot
    // profit from the case before it. The link case has to stay last: the check after the loop
    // reads the elsewhere.json it leaves behind.
    fs::remove_all(home.path() / "cache");
    fs::remove(home.path() / "elsewhere.json");
    now = std::chrono::system_clock::from_time_t(1'700'000'000);
    Signer s = signer();
    std::string first = token(s);
    // Forgets the child of the first token, so that the count below covers only what happens after
    // the change.
    specs.clear();
    c.change(*this, s);
    std::string second = token(s);
    EXPECT_EQ(specs.size(), c.signsAgain ? 1u : 0u);
    // ed25519 signs deterministically: only the spawn shows that the same payload was signed anew.
    if (!c.signsAgain) {
      EXPECT_EQ(second, first);
    }
    // A new token replaces whatever was there by a private file of ours with the new record.
    EXPECT_TRUE(common::OwnedRegularFile(cacheFile().string()));
    EXPECT_NE(readFile(cacheFile()).find(second), std::string::npos);
  }
#ifndef _WIN32
  // The link's target was left alone.
  EXPECT_EQ(readFile(home.path() / "elsewhere.json").find("\"token\":\"grv0."), 1u);
#endif
}

TEST_F(SignerTest, CacheIsPrivateWhateverTheUmask_PosixOnly_Umask) {
#ifdef _WIN32
  GTEST_SKIP() << "no umask or mode bits; FS.PrivateFileIsForThisUserOnly_WindowsOnly checks the access list";
#else
  // A umask of 000 removes no permission bits, so the private modes must come from the code
  // itself. 022 is a common default.
  for (mode_t mask : {mode_t{000}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(home.path() / "cache");
    // The umask belongs to the whole process, so it is put back before the checks and cannot leak
    // into other tests.
    mode_t old = ::umask(mask);
    token(signer());
    ::umask(old);
    EXPECT_EQ(modeOf(cacheFile()), 0600u);
    EXPECT_EQ(modeOf(cacheFile().parent_path()), 0700u);
    // The outer cache folder is not required to be 0700, but others must not be able to write to
    // it even when the umask was 000.
    EXPECT_EQ(modeOf(cacheFile().parent_path().parent_path()) & 0002, 0u);
  }
  // An older file that others could read is replaced by a private one.
  fs::permissions(cacheFile(), fs::perms(0644));
  // Two hours later the cached token has expired, which forces the write that has to replace the
  // 0644 file.
  now += std::chrono::hours(2);
  token(signer());
  EXPECT_EQ(modeOf(cacheFile()), 0600u);
#endif
}

TEST_F(SignerTest, UnwritableCacheStillGivesAToken) {
  fs::create_directories(home.path() / "cache");
  // A regular file in the folder's place makes it impossible to create the folder, so saving fails
  // while signing works.
  writeAll(home.path() / "cache" / "gorva", "a file where the folder should be");
  EXPECT_FALSE(token(signer()).empty());
}

TEST_F(SignerTest, AgentFirstThenKeyFile) {
  // No agent listens on this path. The variable alone makes the signer try the agent, and the
  // children are faked.
  env.set("SSH_AUTH_SOCK", (home.path() / "agent.sock").string());
  auto failed = [](std::string err) {
    proc::Outcome o;
    o.status = 1;
    o.err = std::move(err);
    return o;
  };
  proc::Outcome signedOk;
  // Windows line ends in the child's output. The expected signature below has plain "\n", so sign
  // has to convert them.
  signedOk.out = "-----BEGIN SSH SIGNATURE-----\r\nU1NIU0lH\r\n-----END SSH SIGNATURE-----\r\n";
  proc::Outcome notFound;
  notFound.startError = "executable file not found in PATH";
  proc::Outcome noMarker;
  noMarker.out = "something else\n";
  proc::Outcome silentFailure;
  silentFailure.status = 255;
  proc::Outcome timedOut;
  timedOut.timedOut = true;
  timedOut.status = -1;

  const std::string advice =
      ". Gorva needs OpenSSH 8.1 or newer (ssh -V shows the version). On Windows, update Windows or install OpenSSH "
      "from https://learn.microsoft.com/windows-server/administration/openssh/openssh_install_firstuse";
  struct Case {
    std::string name;
    proc::Outcome agent, file;
    std::string wantError;  // empty: a token
  };
  // When both attempts fail, the message comes from the key file's attempt and the agent's text is
  // dropped. Outer white space is trimmed, inner line breaks stay. The upgrade advice follows both
  // wordings of a refused option, "unknown option" and "illegal option", and no other failure.
  std::vector<Case> cases = {
      {"agent signs", signedOk, failed("unused"), ""},
      {"key not in the agent", failed("agent refused operation"), signedOk, ""},
      {"both fail", failed("agent refused operation"), failed("  Load key \"k\": bad permissions\n"),
       "ssh-keygen could not sign with " + key + ": Load key \"k\": bad permissions"},
      {"old OpenSSH", failed("unknown option -- Y"), failed("ssh-keygen: unknown option -- Y\nusage: ..."),
       "ssh-keygen could not sign with " + key + ": ssh-keygen: unknown option -- Y\nusage: ..." + advice},
      {"old BSD OpenSSH", failed("x"), failed("ssh-keygen: illegal option -- Y"),
       "ssh-keygen could not sign with " + key + ": ssh-keygen: illegal option -- Y" + advice},
      {"no ssh-keygen", notFound, notFound,
       "ssh-keygen could not sign with " + key + ": executable file not found in PATH"},
      {"success without a signature", failed("x"), noMarker,
       "ssh-keygen could not sign with " + key + ": no signature in its output"},
      {"silent failure", failed("x"), silentFailure, "ssh-keygen could not sign with " + key + ": exit status 255"},
      {"time limit", failed("x"), timedOut,
       "ssh-keygen could not sign with " + key + ": no signature within 120 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    specs.clear();
    // Tells the two attempts apart by "-U", which only the agent's command carries. It refers to
    // the current case, so it is set again on each pass.
    fake = [&](const proc::Command& s) {
      return std::find(s.args.begin(), s.args.end(), "-U") != s.args.end() ? c.agent : c.file;
    };
    auto sig = signer().sign("payload");
    ASSERT_GE(specs.size(), 1u);
    // The agent's attempt names the public key file, since the agent holds the private part. The
    // key file's attempt below names the private key.
    EXPECT_EQ(specs[0].args,
              (std::vector<std::string>{"-q", "-Y", "sign", "-U", "-f", key + ".pub", "-n", "v0@gorva.cloud"}));
    if (specs.size() > 1) {
      EXPECT_EQ(specs[1].args, (std::vector<std::string>{"-q", "-Y", "sign", "-f", key, "-n", "v0@gorva.cloud"}));
    }
    for (const auto& s : specs) EXPECT_EQ(s.input, "payload");
    if (c.wantError.empty()) {
      ASSERT_TRUE(sig.has_value()) << common::Text(sig.error());
      EXPECT_EQ(*sig, "-----BEGIN SSH SIGNATURE-----\nU1NIU0lH\n-----END SSH SIGNATURE-----\n");
      // A signature from the agent ends the work after one child. Otherwise the key file's attempt
      // follows.
      EXPECT_EQ(specs.size(), c.name == "agent signs" ? 1u : 2u);
    } else {
      ASSERT_FALSE(sig.has_value());
      EXPECT_EQ(specs.size(), 2u);
      EXPECT_EQ(common::CodeOf(sig.error()), "error");
      EXPECT_EQ(common::Text(sig.error()), c.wantError);
    }
  }
}

TEST_F(SignerTest, KeyPaths) {
  fake = [](const proc::Command&) {
    proc::Outcome o;
    o.out = kSignature;
    return o;
  };
  // A ".pub" setting reads that file and signs with the private key's path; "~" is the home.
  for (std::string setting : {key + ".pub", std::string("~/id_ed25519"), std::string("~/id_ed25519.pub")}) {
    SCOPED_TRACE(setting);
    specs.clear();
    Signer s = signer();
    s.config.Key = setting;
    auto pub = s.PublicKey();
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(*pub, common::TrimSpace(readFile(key + ".pub")));
    ASSERT_TRUE(s.sign("p").has_value());
    // PublicKey only reads a file, so the one recorded child belongs to sign.
    ASSERT_EQ(specs.size(), 1u);
    // Index 4 is the value after "-f" in the command without an agent. It must be the full private
    // key path, with ".pub" removed and "~" expanded.
    EXPECT_EQ(specs[0].args[4], key);
  }
}

TEST_F(SignerTest, PublicKeyFailures) {
  writeAll(home.path() / "bad.pub", "ssh-ed25519\n");
  // Puts the ed25519 key data behind an ssh-rsa label. The data names its own type, so the two
  // disagree although the base64 itself is well formed.
  writeAll(home.path() / "mismatch.pub", "ssh-rsa " + common::Fields(readFile(key + ".pub"))[1] + "\n");
  fs::create_directories(home.path() / "folder.pub");
  struct Case {
    std::string key, code, message;
  };
  std::string h = home.path().string();
  // An unreadable file has the code "error" and a hint at the setting. A file that reads but holds
  // no usable key has the code "invalid".
  std::vector<Case> cases = {
      {h + "/missing", "error",
       "cannot read your public key " + h +
           "/missing.pub: No such file or directory (set it: gorva config set --key PATH)"},
      {h + "/folder", "error",
       "cannot read your public key " + h + "/folder.pub: " + isADirectory + " (set it: gorva config set --key PATH)"},
      {h + "/bad", "invalid",
       "that does not look like an SSH public key (expected e.g. 'ssh-ed25519 AAAA... comment')"},
      {h + "/mismatch", "invalid", "the key data is not a valid ssh-rsa key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Signer s = signer();
    s.config.Key = c.key;
    auto t = s.Token();
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(common::CodeOf(t.error()), c.code);
    EXPECT_EQ(common::Text(t.error()), c.message);
  }
  // The public key is checked before anything is signed, so none of these cases may start a child.
  EXPECT_TRUE(specs.empty());
}

TEST_F(SignerTest, TokenCachePathRules) {
  EXPECT_EQ(TokenCachePath(), testkit::Native(home.path().string() + "/cache/gorva/token.json"));
  // An empty variable counts as unset: both fall back to .cache under the home folder.
  env.set("XDG_CACHE_HOME", "");
  EXPECT_EQ(TokenCachePath(), testkit::Native(home.path().string() + "/.cache/gorva/token.json"));
  env.unset("XDG_CACHE_HOME");
  EXPECT_EQ(TokenCachePath(), testkit::Native(home.path().string() + "/.cache/gorva/token.json"));
}

TEST(OsErr, OnlyTheSystemsMessage) {
  try {
    (void)fs::file_size("/nonexistent-gorva/file");
    FAIL() << "file_size of a missing file did not throw";
  } catch (const fs::filesystem_error& e) {
    // The exception's own what() also names the operation and the path. osErr has to leave those
    // out, because its callers' messages already name the file.
    EXPECT_EQ(osErr(e), "No such file or directory");
  }
  EXPECT_EQ(osErr(std::make_error_code(std::errc::permission_denied)), "Permission denied");
  // An exception that carries no system error code keeps its whole text.
  EXPECT_EQ(osErr(std::runtime_error("plain")), "plain");
}

}  // namespace
}  // namespace gorva::app
