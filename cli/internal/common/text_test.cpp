/*
 * Checks the text helpers, and with them the environment and failure functions, against fixed
 * inputs. The weight is on the edges: malformed UTF-8, the limits of 64-bit integers and base64
 * that is almost right. The environment tests change variables of the whole process, and the two
 * for the home folder save values before they replace them. Those two depend on the platform, and
 * each skips itself where it does not apply, so that its name still appears in the results.
 */
#include "text.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>

#include "env.hpp"
#include "error.hpp"

namespace gorva::common {
namespace {

TEST(CodePoints, CountsCharactersAndBadBytes) {
  EXPECT_EQ(CodePoints(""), 0u);
  EXPECT_EQ(CodePoints("abc"), 3u);
  EXPECT_EQ(CodePoints("caf\xc3\xa9"), 4u);
  EXPECT_EQ(CodePoints("\xf0\x9f\x98\x80"), 1u);
  // Three characters: the letter, a byte that can never occur in UTF-8, and a lead byte with
  // nothing after it.
  EXPECT_EQ(CodePoints("a\xff\xc3"), 3u);
  EXPECT_EQ(CodePoints("\xc0\xaf"), 2u);  // overlong "/"
}

TEST(NextCodePoint, Decodes) {
  struct Case {
    std::string s;
    char32_t want;
    std::size_t advance;
  };
  // The invalid rows expect an advance of 1 even when three or four bytes look like one sequence,
  // since decoding has to resume at the very next byte.
  std::vector<Case> cases = {
      {"a", U'a', 1},
      {"\xc3\xa9", U'\u00e9', 2},
      {"\xe2\x80\xa8", U'\u2028', 3},
      {"\xf4\x8f\xbf\xbf", U'\U0010FFFF', 4},
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xed\xa0\x80", 0xFFFD, 1},      // a surrogate
      {"\xe0\x80\xaf", 0xFFFD, 1},      // overlong
      {"\xe2\x80", 0xFFFD, 1},          // cut short
      {"\x80", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    std::size_t i = 0;
    EXPECT_EQ(NextCodePoint(c.s, i), c.want) << c.s;
    EXPECT_EQ(i, c.advance) << c.s;
  }
  std::string out;
  AppendUTF8(out, U'\U0001F600');
  // A lone surrogate is written as EF BF BD, the three bytes of U+FFFD.
  AppendUTF8(out, 0xD800);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(Strings, TrimFieldsJoin) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  // A run of mixed blanks separates once, so the double newline makes no empty field.
  EXPECT_EQ(Fields("  a \t b\n\nc "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \n ").empty());
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_TRUE(HasPrefix("gorva", "gor"));
  EXPECT_FALSE(HasPrefix("go", "gor"));
  EXPECT_TRUE(HasSuffix("id.pub", ".pub"));
  // The text is shorter than the suffix, which must give false and not a read before its start.
  EXPECT_FALSE(HasSuffix("pub", ".pub"));
}

TEST(ParseInt64, Texts) {
  struct Case {
    std::string s;
    std::optional<std::int64_t> want;
  };
  // The limits are tested on both sides: the largest and smallest values pass, one step further
  // fails. Twenty nines exceed even the unsigned 64-bit range, so they would wrap if overflow were
  // noticed only after multiplying. "007" is decimal and not octal.
  std::vector<Case> cases = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.s), c.want) << c.s;
}

TEST(Base64, Encode) {
  struct Case {
    std::string in, std, unpadded, url;
  };
  // One to four input bytes cover each possible remainder of the groups of three. The bytes FB FF
  // BF split into the digits 62, 63, 62, 63, the only ones in which the two alphabets differ.
  std::vector<Case> cases = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Std(c.in), c.std);
    EXPECT_EQ(Base64Std(c.in, false), c.unpadded);
    EXPECT_EQ(Base64URL(c.in), c.url);
    // Decodes the padded form, because the decoder takes whole groups of four only.
    EXPECT_EQ(DecodeBase64Std(c.std), c.in);
  }
}

TEST(Base64, DecodeIsStrict) {
  // Each text breaks one rule or more: a length that is no multiple of four, "=" too early or
  // before a digit, blanks, or digits from the URL-safe alphabet.
  for (std::string bad : {"Zg", "Zg=", "Zm9vY", "Z===", "Zg==Zg==", "Zm=v", "Zm9v\n", " Zm9v", "Zm9v YQ==", "-_-_",
                          "Zm9*", "===="}) {
    EXPECT_EQ(DecodeBase64Std(bad), std::nullopt) << bad;
  }
  // Four digits of value zero are data, not padding, and give three zero bytes.
  EXPECT_EQ(DecodeBase64Std(std::string("AAAA")), std::string(3, '\0'));
}

TEST(QueryEscape, FormEncoding) {
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(QueryEscape("a b+c&d=e/f?"), "a+b%2Bc%26d%3De%2Ff%3F");
  EXPECT_EQ(QueryEscape("caf\xc3\xa9%"), "caf%C3%A9%25");
  // The explicit length keeps the zero byte, at which the literal would otherwise end.
  EXPECT_EQ(QueryEscape(std::string("\0\n", 2)), "%00%0A");
}

TEST(Env, Getenv) {
  Setenv("GORVA_COMMON_TEST", "v");
  Setenv("GORVA_COMMON_EMPTY", "");
  Setenv("GORVA_COMMON_TEXT", "caf\xc3\xa9 \xe6\x97\xa5");
  Unsetenv("GORVA_COMMON_UNSET");
  EXPECT_EQ(Getenv("GORVA_COMMON_TEST"), "v");
  // A variable set to nothing is told apart from one that is not set: the first gives an empty
  // text, the second nullopt. GetenvOr gives an empty text for the unset one.
  EXPECT_EQ(Getenv("GORVA_COMMON_EMPTY"), "");
  EXPECT_EQ(Getenv("GORVA_COMMON_TEXT"), "caf\xc3\xa9 \xe6\x97\xa5");
  EXPECT_EQ(Getenv("GORVA_COMMON_UNSET"), std::nullopt);
  EXPECT_EQ(GetenvOr("GORVA_COMMON_UNSET"), "");
  Unsetenv("GORVA_COMMON_TEST");
  EXPECT_EQ(Getenv("GORVA_COMMON_TEST"), std::nullopt);
}

TEST(Env, HomeFromHOME_PosixOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows' home folder is the user profile (Env.HomeFromUserProfile_WindowsOnly)";
#else
  std::optional<std::string> saved = Getenv("HOME");
  Setenv("HOME", "/tmp/some home");
  EXPECT_EQ(HomeDir(), "/tmp/some home");
  Unsetenv("HOME");
  std::string fromPasswd = HomeDir();  // the account's entry, whatever it is here
  // An empty HOME has to count as unset, so it must lead to the same folder as the lookup just
  // before. That folder differs between machines, hence the comparison instead of a fixed path.
  Setenv("HOME", "");
  EXPECT_EQ(HomeDir(), fromPasswd);
  if (saved) Setenv("HOME", *saved);
#endif
}

TEST(Env, HomeFromUserProfile_WindowsOnly) {
#ifndef _WIN32
  GTEST_SKIP() << "USERPROFILE, HOMEDRIVE and HOMEPATH are Windows' own";
#else
  std::vector<std::string> names = {"USERPROFILE", "HOMEDRIVE", "HOMEPATH", "HOME"};
  std::vector<std::optional<std::string>> saved;
  // Saved values stand at the same index as their names; the loop at the end relies on this to
  // restore them, and unsets those that were not set.
  for (const auto& n : names) saved.push_back(Getenv(n));
  struct Case {
    std::optional<std::string> profile, drive, path;
    std::string want;
  };
  // A profile that is not empty wins over drive and path. Otherwise the two are joined, "D:" and
  // "\Users\me" giving "D:\Users\me", and a drive without a path gives an empty text.
  std::vector<Case> cases = {
      {"C:\\Users\\Jos\xc3\xa9", "D:", "\\Other", "C:\\Users\\Jos\xc3\xa9"},
      {"", "D:", "\\Users\\me", "D:\\Users\\me"},
      {std::nullopt, "D:", "\\Users\\me", "D:\\Users\\me"},
      {std::nullopt, "D:", std::nullopt, ""},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  Setenv("HOME", "C:\\not\\this");  // Windows programs do not take HOME
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Unsets a variable for nullopt instead of setting it empty, since the rows treat the two as
    // separate cases.
    auto set = [](const char* n, const std::optional<std::string>& v) { v ? Setenv(n, *v) : Unsetenv(n); };
    set("USERPROFILE", c.profile);
    set("HOMEDRIVE", c.drive);
    set("HOMEPATH", c.path);
    EXPECT_EQ(HomeDir(), c.want);
  }
  for (std::size_t i = 0; i < names.size(); ++i) saved[i] ? Setenv(names[i], *saved[i]) : Unsetenv(names[i]);
#endif
}

// Text gives the message of each kind of failure, while CodeOf gives an empty text for a CliError,
// which carries no code.
TEST(Failure, TextAndCode) {
  EXPECT_EQ(Text(CliError{"no such vm"}), "no such vm");
  EXPECT_EQ(Text(Error{"not_found", "vm web1 not found"}), "vm web1 not found");
  EXPECT_EQ(Text(SysError{"permission denied"}), "permission denied");
  EXPECT_EQ(Text(Exit{2, "usage: gorva"}), "usage: gorva");
  EXPECT_EQ(CodeOf(Error::invalid("bad")), "invalid");
  EXPECT_EQ(CodeOf(Error::error("bad")), "error");
  EXPECT_EQ(CodeOf(CliError{"x"}), "");
}

}  // namespace
}  // namespace gorva::common
