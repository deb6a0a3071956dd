/*
 * Runs the config command through a harness with its own home folder and environment, and compares
 * output, exit code and the bytes of the settings file; ExpandUser is called directly with a table
 * of paths. Where Windows differs in separators, permissions or messages, the expected values are
 * chosen per system.
 */
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#ifdef _WIN32
#include "common/win32.hpp"
#endif
#include "config.hpp"
#include "testkit.hpp"

namespace gorva::app {
namespace {

using testkit::readFile;
using testkit::writeFile;

using testkit::Harness;

// The separator that the client joins paths with: "/", on Windows "\\".
const std::string sep = (std::filesystem::path("a") / "b").string().substr(1, 1);

// With no settings file and no key files, the key shown is a default path that need not exist.
TEST(Config, ShowDefaults) {
  Harness h;
  std::string ssh = (h.home.path() / ".ssh").string();
  auto r = h.run({"config", "show"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "api  https://api.gorva.cloud\nkey  " + ssh + sep + "id_ed25519\n");
  // The first key name whose public key exists wins.
  writeFile(h.home.path() / ".ssh/id_rsa.pub", "ssh-rsa AAAA");
  // id_rsa.pub is there already, so this shows that the order of the names decides, not which file
  // came first.
  writeFile(h.home.path() / ".ssh/id_ecdsa.pub", "ecdsa AAAA");
  r = h.run({"config", "show"});
  EXPECT_EQ(r.out, "api  https://api.gorva.cloud\nkey  " + ssh + sep + "id_ecdsa\n");
}

// Covers text that does not parse, values of the wrong type, JSON that is not a map, and a file
// that is too large; each must still exit with 0.
TEST(Config, FilesThatAreNotSettingsGiveTheDefaults) {
  // 2 MiB of blanks, above the 1 MiB limit of LoadConfig. The JSON after them is valid, so only
  // the size can make the file be ignored.
  const std::string huge(2 << 20, ' ');
  for (const std::string& text : {std::string("not json"), std::string(R"({"api":5,"key":["x"]})"),
                                  std::string("[1,2]"), std::string("null"), huge + R"({"api":"x"})"}) {
    Harness h;
    writeFile(h.home.path() / ".config/gorva/cli.json", text);
    auto r = h.run({"config", "show"});
    EXPECT_EQ(r.code, 0);
    // Only the start is compared, as the key path depends on the harness's home.
    EXPECT_TRUE(r.out.starts_with("api  https://api.gorva.cloud\nkey  ")) << text.substr(0, 40) << r.out;
  }
}

TEST(Config, EnvironmentOverrides) {
  Harness h;
  // The unknown member "other" must not disturb the two that are read.
  writeFile(h.home.path() / ".config/gorva/cli.json", R"({"api":"https://file","key":"/file/key","other":1})");
  auto r = h.run({"config", "show"});
  EXPECT_EQ(r.out, "api  https://file\nkey  /file/key\n");
  // A variable that is set but empty still replaces the file's address, so the output has nothing
  // after "api".
  h.env.set("GORVA_API", "");
  h.env.set("GORVA_KEY", "/env/key");
  r = h.run({"config", "show"});
  EXPECT_EQ(r.out, "api  \nkey  /env/key\n");
  // An empty key, unlike an empty address, falls back to the default key and not to the file's
  // /file/key.
  h.env.set("GORVA_KEY", "");
  r = h.run({"config", "show"});
  EXPECT_EQ(r.out, "api  \nkey  " + (h.home.path() / ".ssh" / "id_ed25519").string() + "\n");
}

// Follows one awkward key path through expansion, JSON escaping, the file and back.
TEST(Config, SetWritesTheFileExactly) {
  Harness h;
  auto path = (h.home.path() / ".config" / "gorva" / "cli.json");
  std::string home = h.home.path().string();
  // The doubled slash must collapse, while the accent, blank and quotes must survive.
  auto r = h.run({"config", "set", "--key", "~/keys//é \"q\"\\k"});
  EXPECT_EQ(r.code, 0) << r.err;
  // On Windows the backslash separates too, and the client joins with it: the same text.
  std::string key = home + sep + "keys" + sep + "é \"q\"\\k";
  std::string jsonDir = home + sep + "keys" + sep;
  // Doubles each backslash as JSON does; the step of 2 passes over the pair just made, as
  // otherwise the same one would be found for ever. Paths with "/" stay unchanged.
  for (std::size_t i = 0; (i = jsonDir.find('\\', i)) != std::string::npos; i += 2) jsonDir.insert(i, "\\");
  EXPECT_EQ(r.out, "saved " + path.string() + "\napi  https://api.gorva.cloud\nkey  " + key + "\n");
  EXPECT_EQ(readFile(path), "{\n \"api\": \"https://api.gorva.cloud\",\n \"key\": \"" + jsonDir +
                             "\\u00e9 \\\"q\\\"\\\\k\"\n}\n");
#ifndef _WIN32
  // Checks the modes asked for in Save: 0644 for the file, 0755 for its folder.
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
  // The stored path reads back unchanged.
  r = h.run({"config", "show"});
  EXPECT_EQ(r.out, "api  https://api.gorva.cloud\nkey  " + key + "\n");
}

// Setting only the address also stores the key in force, here the one from the environment. It
// does not start with a tilde and is not expanded, so its backslashes change only by JSON's
// doubling.
TEST(Config, SetKeepsTheLoadedKeyAndWritesWindowsPaths) {
  Harness h;
  h.env.set("GORVA_KEY", "C:\\Users\\me\\.ssh\\id_ed25519");
  auto r = h.run({"config", "set", "--api", "https://example.test"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readFile(h.home.path() / ".config/gorva/cli.json"),
            "{\n \"api\": \"https://example.test\",\n \"key\": \"C:\\\\Users\\\\me\\\\.ssh\\\\id_ed25519\"\n}\n");
}

// An empty option value counts as one not given, in both spellings. With the gateway variable set,
// even show and a complete set are refused.
TEST(Config, Refusals) {
  struct Case {
    std::vector<std::string> words;
    bool gateway;
    std::string err;
  } cases[] = {
      {{"config", "set"}, false, "gorva: give --api, --key or both\n"},
      {{"config", "set", "--api", ""}, false, "gorva: give --api, --key or both\n"},
      {{"config", "set", "--api="}, false, "gorva: give --api, --key or both\n"},
      {{"config", "show"}, true, "gorva: config is for your device\n"},
      {{"config", "set", "--api", "x"}, true, "gorva: config is for your device\n"},
  };
  // A new harness per case keeps one case's variables and files from reaching the next.
  for (const auto& c : cases) {
    Harness h;
    if (c.gateway) h.env.set("GORVA_GW_KEY", "SHA256:abc");
    auto r = h.run(c.words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // A refused set must leave no settings file behind.
    EXPECT_FALSE(std::filesystem::exists(h.home.path() / ".config/gorva/cli.json"));
  }
}

// A plain file stands where the folder belongs, so Save already fails at making the folder, and
// the system's text must arrive behind the "gorva: " prefix.
TEST(Config, SaveFailureIsTheSystemsMessage) {
  Harness h;
  writeFile(h.home.path() / ".config/gorva", "a file where the folder should be");
  auto r = h.run({"config", "set", "--api", "x"});
  EXPECT_EQ(r.code, 1);
#ifdef _WIN32
  EXPECT_EQ(r.err, "gorva: " + common::SystemMessage(267) + "\n");  // ERROR_DIRECTORY
#else
  EXPECT_EQ(r.err, "gorva: Not a directory\n");
#endif
}

TEST(ExpandUser, Table) {
  testkit::ScopedEnv env;
  // Both variables are set because each system reads its own: HOME gives /h, USERPROFILE the
  // Windows folder.
  env.set("HOME", "/h");
  env.set("USERPROFILE", "C:\\Users\\h");
#ifdef _WIN32
  // The user's profile folder, and both separators.
  EXPECT_EQ(ExpandUser("~"), "C:\\Users\\h");
  EXPECT_EQ(ExpandUser("~/a//b/"), "C:\\Users\\h\\a\\b");
  EXPECT_EQ(ExpandUser("~\\a"), "C:\\Users\\h\\a");
  EXPECT_EQ(ExpandUser("~\\.ssh\\\\id_ed25519"), "C:\\Users\\h\\.ssh\\id_ed25519");
  EXPECT_EQ(ExpandUser("~/a\\b"), "C:\\Users\\h\\a\\b");
#else
  EXPECT_EQ(ExpandUser("~"), "/h");
  EXPECT_EQ(ExpandUser("~/a//b/"), "/h/a/b");
  EXPECT_EQ(ExpandUser("~\\a"), "/h/a");
  // Only the separator right after the tilde may be a backslash here; later ones are part of a
  // name.
  EXPECT_EQ(ExpandUser("~/a\\b"), "/h/a\\b");
#endif
  // A tilde is expanded only at the start and only when alone or followed by a separator.
  EXPECT_EQ(ExpandUser("~x/a"), "~x/a");
  EXPECT_EQ(ExpandUser("/abs/~/x"), "/abs/~/x");
  EXPECT_EQ(ExpandUser(""), "");
}

}  // namespace
}  // namespace gorva::app
