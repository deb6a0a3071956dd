/*
 * Runs gorva logout against the home folder of a Harness and checks what it removes, keeps, prints
 * and writes. A device prepares the key, the ssh settings and the cached token, the command runs
 * through the harness, and exit code, output and files are compared. The expected output is put
 * together from settingsLine, loggedOutLine and stillHas in the order in which logout prints them.
 * The failing runs also fix the order of the work: ssh settings before key and marker, token
 * before marker, marker before key.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/text.hpp"
#include "common/token.hpp"
#ifdef _WIN32
#include "common/win32.hpp"
#endif
#include "sshconfig/sshconfig.hpp"
#include "testkit.hpp"

namespace gorva::app {
namespace {

using testkit::readFile;
using testkit::writeFile;

namespace fs = std::filesystem;
using testkit::Harness;

// Makes a real key pair with ssh-keygen, which must be on the PATH. The path must be free, as
// ssh-keygen asks before it overwrites a key. A failed ASSERT leaves only this helper, so the
// calling test goes on.
void makeKey(const fs::path& path, const std::string& comment) {
  fs::create_directories(path.parent_path());
  proc::Command s;
  s.program = "ssh-keygen";
  s.args = {"-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path.string()};
  s.input = "";
  ASSERT_TRUE(proc::Run(s).ok());
}

// Joins just the key type and the base64 data, so the comment of the key plays no part. The file
// must still exist, so callers take the fingerprint before logout deletes it. A line with fewer
// than two fields throws from at().
std::string fingerprintOf(const fs::path& pub) {
  auto w = common::Fields(readFile(pub));
  return *common::Fingerprint(w.at(0) + " " + w.at(1));
}

// The two line endings differ on purpose of the comparison after logout: it passes only if the
// user's own lines come back byte for byte.
const std::string userConfig = "Host foo\n  User bar\r\n";
const std::string marker = "gorva logout wrote this file. gorva login removes it.\n";

// The members are initialized in the order of their declaration: home needs h, and the paths need
// home. Moving h or home down would build the paths from an object that does not exist yet.
struct device {
  Harness h;
  fs::path home = h.home.path();
  // The preferred separators matter on Windows, where logout prints the path with backslashes and
  // the tests compare the whole text.
  fs::path key = (home / ".ssh/id_ed25519").make_preferred();
  fs::path markerPath = home / ".config/gorva/logged-out";
  fs::path token = home / ".cache/gorva/token.json";

  // What a login leaves: the blocks with their Include line, a cached token.
  void loggedIn() {
    // The user's file is written first, so that Write has lines of the user to keep beside its
    // Include line.
    writeFile(home / ".ssh/config", userConfig);
    auto w = sshconfig::Write("acme", "gorva.cloud", "ssh.gorva.cloud", key.string(), "");
    ASSERT_TRUE(w) << w.error();
    writeFile(token, R"({"token":"t"})");
  }
  // make_preferred changes the temporary that the / operator returns, not home, which is why the
  // method can be const.
  std::string settingsLine() const {
    return "removed the ssh settings of your VMs: " + (home / ".ssh/config").make_preferred().string() + ", " +
           (home / ".ssh/gorva.conf").make_preferred().string() + "\n";
  }
};

const std::string loggedOutLine = "logged out: this computer does not act as you until gorva login\n";

// Logout works on this computer alone, so the user's account keeps the public key. The fingerprint
// tells the reader which one to remove there.
std::string stillHas(const std::string& fp) {
  return "your user still has the key " + fp + ": remove it on the Permissions page of the workspace\n";
}

TEST(Logout, AKeyThatLoginMadeGoes) {
  device d;
  makeKey(d.key, "gorva");
  d.loggedIn();
  // Taken before the run, because logout deletes the .pub file that it is read from.
  std::string fp = fingerprintOf(d.key.string() + ".pub");
  auto r = d.h.run({"logout"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, d.settingsLine() + "removed the key that gorva login made: " + d.key.string() + "\n" + loggedOutLine +
                       stillHas(fp));
  EXPECT_FALSE(fs::exists(d.key));
  EXPECT_FALSE(fs::exists(d.key.string() + ".pub"));
  EXPECT_FALSE(fs::exists(d.home / ".ssh/gorva.conf"));
  EXPECT_FALSE(fs::exists(d.token));
  EXPECT_EQ(readFile(d.home / ".ssh/config"), userConfig);
  EXPECT_EQ(readFile(d.markerPath), marker);
#ifndef _WIN32
  // The mask drops bits such as set-uid and sticky, leaving the nine permission bits. They must be
  // 0644.
  EXPECT_EQ(fs::status(d.markerPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
#endif
  // No request went to the backend: logout needs neither a network nor a valid token.
  EXPECT_TRUE(d.h.backend->sent.empty());

  // Again: nothing left to do, nothing changes.
  auto again = d.h.run({"logout"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "this computer is logged out already\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(readFile(d.home / ".ssh/config"), userConfig);
}

// Logout tells its own key by the comment in the .pub file, which must be exactly "gorva". The
// comment "gorva extra" starts with that word and still counts as someone else's, as does a line
// without a comment. Such a key stays, while settings and marker are handled as usual.
TEST(Logout, KeysThatLoginDidNotMake) {
  struct Case {
    std::string name;
    std::string comment;   // of a real key; "-" for a hand-written public key line
    std::string pubLine;   // when comment is "-"
    std::string keySetting;  // GORVA_KEY; empty for the default
  } cases[] = {
      {"another comment", "me@laptop", "", ""},
      {"the settings name the public key", "me@laptop", "", "~/.ssh/id_ed25519.pub"},
      {"a comment with a blank", "-", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl gorva extra\n", ""},
      {"no comment", "-", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n", ""},
  };
  for (const auto& c : cases) {
    device d;
    // The setting names the public half, yet the expected output names d.key without .pub, and
    // both files must survive.
    if (!c.keySetting.empty()) d.h.env.set("GORVA_KEY", c.keySetting);
    if (c.comment == "-") {
      writeFile(d.key, "private");
      writeFile(d.key.string() + ".pub", c.pubLine);
    } else {
      makeKey(d.key, c.comment);
    }
    d.loggedIn();
    std::string fp = fingerprintOf(d.key.string() + ".pub");
    auto r = d.h.run({"logout"});
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, d.settingsLine() + "kept the key " + d.key.string() +
                         ": gorva login did not make it, and other programs can use it\n" + loggedOutLine + stillHas(fp))
        << c.name;
    EXPECT_TRUE(fs::exists(d.key)) << c.name;
    EXPECT_TRUE(fs::exists(d.key.string() + ".pub")) << c.name;
    EXPECT_EQ(readFile(d.markerPath), marker) << c.name;
  }
}

// With no .pub file there is no fingerprint to report, so the stillHas line is absent. The second
// run finds the marker and nothing to clean, which is what "logged out already" requires.
TEST(Logout, WithoutAPublicKeyNothingIsSaidOfIt) {
  device d;
  auto r = d.h.run({"logout"});
  EXPECT_EQ(r.code, 0);
  // The marker was missing: it is written, and that is all.
  EXPECT_EQ(r.out, loggedOutLine);
  EXPECT_EQ(readFile(d.markerPath), marker);
  EXPECT_EQ(d.h.run({"logout"}).out, "this computer is logged out already\n");
}

// The marker is present but a key is left, so the run must clean up and report it. Ending early on
// the marker would leave the key on the disk. No settings line is expected, as loggedIn is not
// called.
TEST(Logout, AMarkerAloneDoesNotStopTheCleanUp) {
  device d;
  writeFile(d.markerPath, marker);
  makeKey(d.key, "gorva");
  std::string fp = fingerprintOf(d.key.string() + ".pub");
  auto r = d.h.run({"logout"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "removed the key that gorva login made: " + d.key.string() + "\n" + loggedOutLine + stillHas(fp));
  EXPECT_FALSE(fs::exists(d.key));
}

#ifdef _WIN32
// ERROR_DIRECTORY_NOT_SUPPORTED and ERROR_DIRECTORY, in the words of this system.
const std::string isADirectory = common::SystemMessage(336);
const std::string notADirectory = common::SystemMessage(267);
#else
// The system's texts for EISDIR and ENOTDIR, which logout appends to its own messages.
const std::string isADirectory = "Is a directory";
const std::string notADirectory = "Not a directory";
#endif

// Here arrange puts one obstacle in place and wantErr builds the expected text afterwards. It is a
// function because the key path differs with the home of each device. markerWritten shows how far
// logout got before it stopped.
TEST(Logout, Failures) {
  struct Case {
    std::string name;
    std::function<void(device&)> arrange;
    std::function<std::string(const device&)> wantErr;
    bool markerWritten;
  } cases[] = {
      {"inside a VM", [](device& d) { d.h.env.set("GORVA_GW_KEY", "SHA256:vm"); },
       [](const device&) { return "gorva: log out on your computer: gorva logout\n"; }, false},
      {"the token cannot go",
       [](device& d) {
         // The child folder is needed: an empty folder could be removed like a file, and the
         // obstacle would vanish.
         fs::create_directories(d.token / "in-the-way");
       },
       [](const device&) { return "gorva: cannot remove the cached token: " + isADirectory + "\n"; }, false},
      {"the marker cannot be written", [](device& d) { writeFile(d.home / ".config/gorva", "a file"); },
       [](const device&) { return "gorva: " + notADirectory + "\n"; }, false},
      {"the key cannot go",
       [](device& d) {
         // The .pub file with the comment "gorva" stays, so logout picks this key for removal. A
         // folder with content then takes the place of the private key and makes the removal fail.
         makeKey(d.key, "gorva");
         fs::remove(d.key);
         fs::create_directories(d.key / "in-the-way");
       },
       [](const device& d) { return "gorva: cannot remove the key " + d.key.string() + ": " + isADirectory + "\n"; },
       true},
  };
  for (const auto& c : cases) {
    device d;
    c.arrange(d);
    auto r = d.h.run({"logout"});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, c.wantErr(d)) << c.name;
    // When .config/gorva is a file, the marker path runs through a file. The status of such a path
    // is "not found", so this gives false and does not throw.
    EXPECT_EQ(fs::is_regular_file(d.markerPath), c.markerWritten) << c.name;
  }
}

TEST(Logout, SettingsThatCannotBeRemoved) {
  device d;
  makeKey(d.key, "gorva");
  // The user's config is a folder: the Include line cannot be taken out.
  fs::create_directories(d.home / ".ssh/config/x");
  auto r = d.h.run({"logout"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(common::HasPrefix(r.err, "gorva: cannot remove the ssh settings: ")) << r.err;
  // Nothing else was changed.
  EXPECT_TRUE(fs::exists(d.key));
  // The failure comes before the marker is written, so the computer does not count as logged out
  // while its ssh settings remain.
  EXPECT_FALSE(fs::exists(d.markerPath));
}

}  // namespace
}  // namespace gorva::app
