/*
 * Exercises the file helpers against real files, with expectations split by platform where paths
 * or permissions differ. Most tests work in a TempDir of their own, whose destructor clears it, so
 * they share no files and can run in any order. The contents helper folds the three outcomes of
 * ReadFile into one string, which lets a single comparison tell bytes, a missing file and an error
 * apart. The last test reads Windows access lists directly and is skipped elsewhere.
 */
#include "fs.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#endif

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace gorva::common {
namespace {

namespace fs = std::filesystem;

// A fresh folder as a UTF-8 text, removed again with all it holds.
struct TempDir {
  fs::path path;
  std::string text;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("gorva-fs-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
    text = path.string();
  }
  ~TempDir() {
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return JoinPath(text, name); }
};

// What ReadFile gives, as one text.
std::string contents(const std::string& path) {
  auto r = ReadFile(path);
  if (!r) return "<error>";
  return *r ? **r : "<missing>";
}

TEST(FS, PathsOfThisSystem) {
  struct Case {
    std::string path, dir;
  };
#ifdef _WIN32
  EXPECT_TRUE(IsPathSeparator('\\'));
  EXPECT_EQ(JoinPath("C:\\Users\\me", ".ssh"), "C:\\Users\\me\\.ssh");
  EXPECT_EQ(JoinPath("C:\\", "x"), "C:\\x");
  EXPECT_EQ(JoinPath("C:/a/", "x"), "C:/a/x");
  EXPECT_EQ(JoinPath("", "x"), "x");
  // A drive or share root keeps its separator, since "C:" means the drive's current folder and
  // "C:\\" its root. "C:cli.json" has no separator at all, so only the drive is left. Doubled
  // separators before the last name are dropped together.
  std::vector<Case> cases = {
      {"C:\\Users\\me\\cli.json", "C:\\Users\\me"}, {"C:\\cli.json", "C:\\"}, {"C:cli.json", "C:"},
      {"a\\\\b", "a"},      {"a/b", "a"},          {"\\\\host\\share\\x", "\\\\host\\share\\"},
      {"x", "."},           {"\\x", "\\"},         {"C:\\a\\b\\", "C:\\a\\b"},
  };
#else
  EXPECT_FALSE(IsPathSeparator('\\'));
  EXPECT_EQ(JoinPath("/home/me", ".ssh"), "/home/me/.ssh");
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  EXPECT_EQ(JoinPath("", "x"), "x");
  // A backslash is an ordinary character in a name here, so "a\\b" is one name without a folder
  // part.
  std::vector<Case> cases = {{"/home/me/cli.json", "/home/me"}, {"/cli.json", "/"}, {"x", "."}, {"a\\b", "."}};
#endif
  EXPECT_TRUE(IsPathSeparator('/'));
  for (const auto& c : cases) EXPECT_EQ(Dir(c.path), c.dir) << c.path;
}

TEST(FS, FilesReadWrittenRenamedRemoved) {
  TempDir dir;
  // A UTF-8 name: the system's own names on Windows are UTF-16.
  std::string file = dir / "caf\xc3\xa9 \xe6\x97\xa5.json";
  EXPECT_EQ(contents(file), "<missing>");
  // The result is an optional, so nullopt (cannot be told) would fail this comparison as well.
  EXPECT_EQ(Exists(file), false);
  EXPECT_EQ(Exists(JoinPath(file, "below")), false);
  ASSERT_TRUE(WriteFileAtomic(file, "one", 0644));
  // The explicit length of 6 keeps the final null byte, and "\r\n" would show any newline
  // translation.
  ASSERT_TRUE(WriteFileAtomic(file, std::string("two\r\n\0", 6), 0644));  // over the old one, bytes as given
  EXPECT_EQ(contents(file), std::string("two\r\n\0", 6));
  EXPECT_EQ(Exists(file), true);
  EXPECT_TRUE(OwnedRegularFile(file));
  // The file holds 6 bytes, over the limit of 3; the call must fail and not hand back a shortened
  // text.
  EXPECT_FALSE(ReadFile(file, 3).has_value());  // more than the limit

  std::string other = dir / "other";
  ASSERT_TRUE(WriteFileAtomic(other, "other", 0644));
  ASSERT_TRUE(Rename(file, other)) << "a rename replaces an existing file";
  EXPECT_EQ(contents(other), std::string("two\r\n\0", 6));
  // The first rename took the source away, so repeating it has nothing to move.
  EXPECT_FALSE(Rename(file, other).has_value());

  // Only the two files: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), 1);
  EXPECT_EQ(RemoveFile(other), true);
  // The second call finds no file, which is the value false and not an error.
  EXPECT_EQ(RemoveFile(other), false);
}

TEST(FS, FoldersAndWhatIsInTheWay) {
  TempDir dir;
  // None of a, b and c exists yet, so one call has to create all three.
  std::string deep = JoinPath(dir / "a", JoinPath("b", "c"));
  ASSERT_TRUE(MakeDirs(deep, 0755));
  ASSERT_TRUE(MakeDirs(deep, 0755)) << "folders that exist are fine";
  EXPECT_EQ(Exists(deep), true);
  EXPECT_FALSE(OwnedRegularFile(deep));
  auto read = ReadFile(deep);
  ASSERT_FALSE(read.has_value());
  EXPECT_FALSE(read.error().empty());
  auto removed = RemoveFile(deep);
  ASSERT_FALSE(removed.has_value());
  // On Linux both calls fail with EISDIR; on Windows both replace "access denied" with the same
  // folder error.
  EXPECT_EQ(removed.error(), read.error()) << "a folder is not a file, said the same way";

  std::string file = dir / "file";
  ASSERT_TRUE(WriteFileAtomic(file, "x", 0644));
  // The walk stops at "file" itself, which exists but is no folder, before "sub" is tried.
  auto below = MakeDirs(JoinPath(file, "sub"), 0755);
  ASSERT_FALSE(below.has_value());
  EXPECT_FALSE(below.error().empty());
  // Here the temporary file cannot be created, because its folder part is a plain file.
  EXPECT_FALSE(WriteFileAtomic(JoinPath(file, "sub"), "x", 0644).has_value());
}

TEST(FS, ExecutablePathIsThisProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error();
  // stem() drops the ".exe" that the name has on Windows.
  EXPECT_EQ(fs::path(*exe).stem().string(), "common_test");
  EXPECT_TRUE(OwnedRegularFile(*exe) || Exists(*exe).value_or(false));
}

TEST(FS, PrivateFileIsForThisUserOnly_WindowsOnly) {
#ifndef _WIN32
  GTEST_SKIP() << "access lists are Windows' own; the signer's tests check the 0600 mode elsewhere";
#else
  TempDir dir;
  std::string folder = dir / "private";
  std::string file = JoinPath(folder, "token.json");
  // 0700 and 0600 have no bits for group and others, which is what selects the private access
  // list; 0644 below has some and keeps the inherited one.
  ASSERT_TRUE(MakeDirs(folder, 0700));
  ASSERT_TRUE(WriteFileAtomic(file, "secret", 0600));
  std::string shared = dir / "shared.json";
  ASSERT_TRUE(WriteFileAtomic(shared, "x", 0644));

  // The trustees that the access list lets in, as SID texts.
  auto allowed = [](const std::string& path) {
    std::vector<std::string> sids;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring w = fs::path(path).wstring();
    // dacl points into the memory of sd, so freeing sd at the end releases both. On failure the
    // empty list is caught by the assertion in the loop below.
    if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS)
      return sids;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      // SidStart is only the first part of the SID, which runs on past the struct, so its address
      // serves as the SID.
      PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
      wchar_t* text = nullptr;
      if (ConvertSidToStringSidW(sid, &text)) {
        sids.push_back(fs::path(text).string());
        LocalFree(text);
      }
    }
    LocalFree(sd);
    return sids;
  };
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  unsigned char buf[256];
  DWORD n = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf, sizeof buf, &n));
  CloseHandle(token);
  wchar_t* me = nullptr;
  // The SID pointer leads into buf, which holds its own copy of the data, so the token can be
  // closed already.
  ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &me));
  std::string user = fs::path(me).string();
  LocalFree(me);

  for (const std::string& p : {folder, file}) {
    SCOPED_TRACE(p);
    std::vector<std::string> sids = allowed(p);
    ASSERT_FALSE(sids.empty());
    for (const std::string& sid : sids) EXPECT_TRUE(sid == user || sid == "S-1-5-18") << sid;  // SYSTEM stays
  }
  EXPECT_TRUE(OwnedRegularFile(file));
  EXPECT_EQ(contents(file), "secret");
  // A mode of 0644 is not stored on Windows; a file without the read-only attribute reports 0666.
  EXPECT_EQ(Mode(shared), 0666u);
#endif
}

}  // namespace
}  // namespace gorva::common
