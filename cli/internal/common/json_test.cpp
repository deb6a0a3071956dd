/*
 * Pins down the exact output of the JSON reader and writers: values, number texts, error wording,
 * byte offsets and escapes. Tables of inputs and expected results drive most of the tests, and a
 * loop compares them row by row. Small helpers build expected numbers, unwrap a successful decode
 * and repeat a text. Row comparisons use EXPECT, so one bad row does not hide the rest, while
 * ASSERT guards steps that the next line depends on.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "render.hpp"

namespace gorva::common {
namespace {

// The text is the expected spelling, digit for digit; nothing here checks that it is a number, so
// the encoder tests can also pass in malformed texts.
Value num(std::string t) { return Value(Number{std::move(t)}); }

// GoogleTest's ASSERT macros need a function returning void, so a failed decode is recorded with
// EXPECT and the caller goes on with a null Value.
Value decoded(std::string_view bytes) {
  auto r = Decode(bytes);
  EXPECT_TRUE(r.has_value()) << bytes.substr(0, 80) << ": " << (r ? "" : r.error());
  return r ? *r : Value();
}

// Serves units longer than one character; for a single one the std::string(n, c) constructor is
// enough.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Decode, NumbersKeepTheirText) {
  // 400 digits lie far beyond the largest double (about 1e308), so RapidJSON refuses the number
  // and Decode takes its second pass through prepare. The long fraction is an ordinary value near
  // 0.11 and only has to keep its length.
  std::string hugeInt(400, '9');
  std::string hugeFrac = "0." + std::string(400, '1');
  struct Case {
    std::string in;
    Value want;
  };
  // The last two rows put 1e400 inside a text and inside a key, where it must stay untouched while
  // the bare number beside it is swapped and restored. The escaped quote in the key checks that
  // the scan does not take it for the end of the text.
  std::vector<Case> cases = {
      {"1.50", num("1.50")},
      {"-0", num("-0")},
      {"1e400", num("1e400")},
      {"-1E+400", num("-1E+400")},
      {"1e-400", num("1e-400")},
      {"123456789012345678901234567890", num("123456789012345678901234567890")},
      {hugeInt, num(hugeInt)},
      {"-" + hugeInt + ".5e999", num("-" + hugeInt + ".5e999")},
      {hugeFrac, num(hugeFrac)},
      {"-1e400e", num("-1e400")},  // what follows the first value is ignored
      {"1.5e400.", num("1.5e400")},
      {R"([1e400,"1e400",2.50])", Value(List{num("1e400"), Value("1e400"), num("2.50")})},
      {R"({"a":1e400,"b\"1e400":0})", Value(Map{{"a", num("1e400")}, {"b\"1e400", num("0")}})},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.in), c.want) << c.in.substr(0, 40);

  // Long numbers must not change how the bytes after them read.
  std::vector<std::pair<std::string, std::string>> errors = {
      {"[1e400e]", "invalid JSON at byte 6: expected a comma or ] after an element"},
      {"[" + hugeInt + ".5e]", "invalid JSON at byte 404: no digits in an exponent"},
      {"[" + hugeInt + ".]", "invalid JSON at byte 1: a malformed number"},
  };
  // Offsets refer to the caller's bytes, which works because a replacement is as long as the
  // number it stands for. In the second row the bracket, 400 digits and ".5e" fill bytes 0 to 403,
  // so the missing exponent digit is reported at 404. In the third the integer is left as it is,
  // so RapidJSON's complaint points at its start, byte 1.
  for (const auto& [in, want] : errors) {
    auto r = Decode(in);
    // Calling error() on a result that holds a value is undefined, so the test has to stop here if
    // decoding succeeded.
    ASSERT_FALSE(r.has_value()) << in.substr(0, 40);
    EXPECT_EQ(r.error(), want);
  }
}

TEST(Decode, Values) {
  struct Case {
    std::string in;
    Value want;
  };
  // Of duplicate keys the last one wins. Inputs with a zero byte are given an explicit length,
  // because a plain C string would end there. Literals such as "a\xff" "b" are split because a hex
  // escape takes in every hex digit that follows, and b is one.
  std::vector<Case> cases = {
      {R"( {"ok":true,"result":{"name":"web1","tags":["a"],"x":null}} )",
       Value(Map{{"ok", true}, {"result", Value(Map{{"name", "web1"}, {"tags", Value(List{"a"})}, {"x", Value()}})}})},
      {"{} trailing", Value(Map{})},
      {"[1] [2]", Value(List{num("1")})},
      {"1x", num("1")},
      {"false", Value(false)},
      {R"({"a":1,"a":2})", Value(Map{{"a", num("2")}})},
      {R"({"b":1,"a":2,"c":[{"y":0,"x":1}],"b":3})",
       Value(Map{{"a", num("2")}, {"b", num("3")}, {"c", Value(List{Value(Map{{"x", num("1")}, {"y", num("0")}})})}})},
      {R"("\u00e9\ud83d\ude00\n\u003c")", Value("\xc3\xa9\xf0\x9f\x98\x80\n<")},
      {std::string(R"("a\u0000b")"), Value(std::string("a\0b", 3))},
      {std::string("{}\0junk", 7), Value(Map{})},
      // Bytes that are not UTF-8 are accepted and read as U+FFFD, also in keys.
      {"\"a\xff" "b\"", Value("a\xef\xbf\xbd" "b")},
      {"{\"\xc3\":1}", Value(Map{{"\xef\xbf\xbd", num("1")}})},
      // A lone low surrogate escape reads as U+FFFD too (one per byte of its encoded form).
      {R"("\udc00")", Value("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd")},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.in), c.want) << c.in;
}

TEST(Decode, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // An error at or past the last byte reads as an unexpected end, whatever RapidJSON calls it:
  // "1." stops at offset 2 of 2, while "[1.e5]" stops at 3 of 6 and names the missing digits. The
  // row of a million brackets shows that the handler stops the recursive reader at the 513th
  // level, long before the input ends.
  std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"<html>", "invalid JSON at byte 0: not a JSON value"},
      {R"({"a" 1})", "invalid JSON at byte 5: expected a colon after a key"},
      {"[1 2]", "invalid JSON at byte 3: expected a comma or ] after an element"},
      {"{a:1}", "invalid JSON at byte 1: expected a key in double quotes"},
      {"1.", "unexpected end of JSON input"},
      {"[1.e5]", "invalid JSON at byte 3: no digits after a decimal point"},
      {"[1e]", "invalid JSON at byte 3: no digits in an exponent"},
      {R"(["\x"])", "invalid JSON at byte 2: a bad escape or a control character in a text"},
      {"[\"a\nb\"]", "invalid JSON at byte 3: a bad escape or a control character in a text"},
      {R"(["\ud800"])", "invalid JSON at byte 2: a \\u escape of an unpaired surrogate"},
      {std::string("[\"a\0b\"]", 7), "invalid JSON at byte 3: a text without its closing quote"},
      {std::string("\0{}", 3), "invalid JSON at byte 0: not a JSON value"},
      {"NaN", "invalid JSON at byte 0: not a JSON value"},
      {std::string(513, '[') + std::string(513, ']'), "JSON nested deeper than 512 levels"},
      {std::string(1000000, '['), "JSON nested deeper than 512 levels"},
      {repeat(R"({"a":)", 600), "JSON nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in.substr(0, 40);
    EXPECT_EQ(r.error(), c.want) << c.in.substr(0, 40);
  }
}

TEST(Decode, DepthLimitAndLargeInput) {
  // Exactly the limit: the 512th bracket is still accepted, and the 513th in the table above is
  // not.
  std::string deep = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(Decode(deep).has_value());

  // A long list of numbers that need their text kept, and one long text.
  std::string many = "[";
  // Every 1e999 needs its own entry in the map of replaced numbers, so this exercises many lookups
  // by stream offset. With the closing 0 the list has 20001 elements.
  for (int i = 0; i < 20000; ++i) many += "1e999,";
  many += "0]";
  Value v = decoded(many);
  // The next line indexes the list, so a wrong size must end the test.
  ASSERT_EQ(v.list().size(), 20001u);
  EXPECT_EQ(v.list()[19999], num("1e999"));
  std::string longText = "\"" + std::string(1 << 20, 'x') + "\"";
  EXPECT_EQ(decoded(longText).text().size(), std::size_t{1 << 20});
}

TEST(Encode, Values) {
  struct Case {
    Value v;
    std::string want;
  };
  // Keys sort by byte, so "B" (0x42) precedes "a" (0x61) and the two-byte key comes last. Doubles
  // take their shortest form, without ".0" for whole ones, unlike PyFloat. One unwritable item,
  // however deeply nested, empties the whole result instead of leaving partial JSON.
  std::vector<Case> cases = {
      {Value(), "null"},
      {Value(Map{{"op", "info"}, {"args", Value(Map{{"name", "web1"}})}, {"tenant", "acme"}}),
       R"({"args":{"name":"web1"},"op":"info","tenant":"acme"})"},
      {Value(Map{{"b", 1}, {"B", 2}, {"a", 3}, {"\xc3\xa9", 4}}), "{\"B\":2,\"a\":3,\"b\":1,\"\xc3\xa9\":4}"},
      {Value(List{true, false, Value(), Value(List{}), Value(Map{})}), "[true,false,null,[],{}]"},
      {Value(List{num("1.50"), num("1e400"), num("-0")}), "[1.50,1e400,-0]"},
      {Value(List{std::numeric_limits<std::int64_t>::min(), -1}), "[-9223372036854775808,-1]"},
      {Value(List{0.1 + 0.2, 2.0, 1e16, 1e-5, -0.0, 5e-324}), "[0.30000000000000004,2,1e+16,1e-05,-0,5e-324]"},
      {Value(List{Value(Map{{"x", std::numeric_limits<double>::infinity()}})}), ""},
      {Value(std::numeric_limits<double>::quiet_NaN()), ""},
      {Value(List{num("")}), ""},
      {Value(List{num("0x10")}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.v), c.want) << c.want;
}

TEST(EncodeString, Escapes) {
  struct Case {
    std::string s;
    std::string want;
  };
  std::vector<Case> cases = {
      {"web1", R"("web1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeString(c.s), c.want) << c.want;
}

TEST(Encode, RoundTrip) {
  std::string in =
      R"({"a":[1.50,-0,1e400,"\u003c\u0026\u003e",null,true],"b":{"z":"\u2028","\u00e9":"\u0001\n"},"c":"x\"y"})";
  Value v = decoded(in);
  EXPECT_EQ(Encode(v), "{\"a\":[1.50,-0,1e400,\"\\u003c\\u0026\\u003e\",null,true],\"b\":{\"z\":\"\\u2028\",\"\xc3\xa9\":"
                       "\"\\u0001\\n\"},\"c\":\"x\\\"y\"}");
  EXPECT_EQ(decoded(Encode(v)), v);
}

TEST(JsonString, SettingsForm) {
  struct Case {
    std::string s;
    std::string want;
  };
  std::vector<Case> cases = {
      {"https://api.gorva.cloud", R"("https://api.gorva.cloud")"},
      {R"(C:\Users\me\.ssh\id_ed25519)", R"("C:\\Users\\me\\.ssh\\id_ed25519")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"<&>\x7f", "\"<&>\x7f\""},
      {std::string("\x01\0", 2), R"("\u0001\u0000")"},
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"\xe2\x80\xa8\xef\xbf\xbf", R"("\u2028\uffff")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"a\xff", R"("a\ufffd")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.s), c.want) << c.want;
}

}  // namespace
}  // namespace gorva::common
