/*
 * Pins the exact texts and numbers that the rendering functions give for service values, doubles,
 * quoted strings and tables. Most tests hold a table of inputs with expected results and loop over
 * it with EXPECT_EQ, so a failing row does not hide the rows after it. Numbers come in two forms,
 * as decimal text in a Number and as a native integer or double, because each form takes its own
 * way to a result. The tests share only constants and one small helper, so their order does not
 * matter.
 */
#include "render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace gorva::common {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Keeps the number as text, so a row can hold what a double would lose: the last zero of "1.50",
// or all thirty digits of a long integer.
Value num(std::string t) { return Value(Number{std::move(t)}); }

TEST(Str, Values) {
  Map answer{{"a", Value(true)}};
  struct Case {
    Value v;
    std::string want;
  };
  // Scalars print in Python's style (None, True, 2.0), while lists and maps print as compact JSON
  // with sorted keys and with <, > and & escaped. A null inside a list is therefore null and not
  // None. NaN has no JSON form, and the whole list then gives an empty text.
  std::vector<Case> cases = {
      {answer["missing"], "None"},
      {Value(true), "True"},
      {Value(false), "False"},
      {num("3"), "3"},
      {num("3.0"), "3.0"},
      {num("1.50"), "1.50"},
      {num("123456789012345678901234567890"), "123456789012345678901234567890"},
      {Value(std::int64_t{-42}), "-42"},
      {Value(kMin), "-9223372036854775808"},
      {Value(2.0), "2.0"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value("web1"), "web1"},
      {Value(""), ""},
      {Value(List{"a", "b"}), R"(["a","b"])"},
      {Value(Map{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})"},
      {Value(List{"<b> & \u2028"}), R"(["\u003cb\u003e \u0026 \u2028"])"},
      {Value(List{num("1.50"), Value(), Value(0.5), Value(Map{})}), R"([1.50,null,0.5,{}])"},
      {Value(List{Value(kNaN)}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.v), c.want) << c.want;
}

// Reading a value as the wrong kind gives null or something empty instead of an error, so lookups
// can be chained without a check at each step.
TEST(Str, ReadersAreLenient) {
  Value v(Map{{"list", Value(List{1})}, {"text", Value("x")}});
  EXPECT_TRUE(v["nope"].isNull());
  EXPECT_TRUE(v["text"]["deeper"].isNull());
  EXPECT_TRUE(v["text"].list().empty());
  EXPECT_TRUE(v["list"].map().empty());
  EXPECT_EQ(v["list"].list().size(), 1u);
  EXPECT_EQ(v["text"].text(), "x");
  EXPECT_EQ(v["list"].text(), "");
}

TEST(Float, Values) {
  struct Case {
    Value v;
    double want;
  };
  // Number text beyond the range of a double becomes an infinity or zero: 1e400 gives inf, 1e-400
  // gives 0. Texts and booleans are not converted at all, so Value("12") gives 0 where num("12")
  // would be a number.
  std::vector<Case> cases = {
      {Value(), 0},
      {Value(std::int64_t{7}), 7},
      {Value(2.5), 2.5},
      {num("1.50"), 1.5},
      {num("-2e3"), -2000},
      {num("1e400"), kInf},
      {num("-1e400"), -kInf},
      {num("1e-400"), 0},
      {num("0.0000000000000000000000000000001e-400"), 0},
      {num("not a number"), 0},
      {num("inf"), 0},
      {Value("12"), 0},
      {Value(true), 0},
      {Value(List{1}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Float(c.v), c.want) << Str(c.v);
}

TEST(Int, Values) {
  struct Case {
    Value v;
    std::int64_t want;
  };
  // Fractions are cut toward zero and values outside the range stop at its ends. 9007199254740993
  // is 2^53 + 1, which no double can hold, so that row fails if an integer passes through a double
  // on its way.
  std::vector<Case> cases = {
      {num("2.5"), 2},
      {num("-2.9"), -2},
      {num("10000000000"), 10000000000},
      {num("9223372036854775807"), kMax},
      {num("-9223372036854775808"), kMin},
      {num("9223372036854775808"), kMax},
      {num("123456789012345678901234567890"), kMax},
      {num("1e30"), kMax},
      {num("-1e30"), kMin},
      {num("1e400"), kMax},
      {num("-0"), 0},
      {Value("42"), 0},
      {Value(std::int64_t{9007199254740993}), 9007199254740993},
      {Value(-2.9), -2},
      {Value(kNaN), 0},
      {Value(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Int(c.v), c.want) << Str(c.v);
}

TEST(SaturatingInt, Limits) {
  EXPECT_EQ(SaturatingInt(1e30), kMax);
  EXPECT_EQ(SaturatingInt(-1e30), kMin);
  EXPECT_EQ(SaturatingInt(kNaN), 0);
  EXPECT_EQ(SaturatingInt(kInf), kMax);
  EXPECT_EQ(SaturatingInt(-kInf), kMin);
  // This double is 2^63, one more than the largest 64-bit integer, and a plain cast of it would be
  // undefined behaviour. Its negative is exactly the smallest integer and fits. The last value,
  // 2^63 - 1024, is the largest double below the limit and must come through unchanged.
  EXPECT_EQ(SaturatingInt(9223372036854775808.0), kMax);
  EXPECT_EQ(SaturatingInt(-9223372036854775808.0), kMin);
  EXPECT_EQ(SaturatingInt(9223372036854774784.0), 9223372036854774784);
}

TEST(Truthy, Values) {
  struct Case {
    Value v;
    bool want;
  };
  // The number 1e-400 is true although Float makes it 0, so truth cannot be taken from the
  // converted double. The text "0" is true because it is not empty, and a list or map with one
  // null in it is true as well.
  std::vector<Case> cases = {
      {Value(), false},
      {Value(false), false},
      {Value(true), true},
      {num("0"), false},
      {num("0.0"), false},
      {num("-0e10"), false},
      {num("1e-400"), true},
      {num("0.5"), true},
      {Value(std::int64_t{0}), false},
      {Value(0.0), false},
      {Value(-1.0), true},
      {Value(""), false},
      {Value("0"), true},
      {Value(List{}), false},
      {Value(List{Value()}), true},
      {Value(Map{}), false},
      {Value(Map{{"a", Value()}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Truthy(c.v), c.want) << Str(c.v);
}

TEST(PyFloat, Texts) {
  struct Case {
    double d;
    std::string want;
  };
  // The text is the shortest one that reads back as the same double. Exponent form starts below
  // 0.0001 and from 1e16 upwards, with at least two exponent digits: 0.00001 gives 1e-05.
  std::vector<Case> cases = {
      {2, "2.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {250.75, "250.75"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1.25e100, "1.25e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.5, "-1.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNaN, "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(PyFloat(c.d), c.want) << c.want;
}

TEST(Round3, ExactValueTiesToEven) {
  struct Case {
    double d;
    double want;
  };
  // Only a fraction over a power of two can lie exactly on a half, such as 0.0625 = 1/16. Values
  // like 2.0005 only look like ties in decimal; their doubles lie a little to one side, and that
  // side decides.
  std::vector<Case> cases = {
      {0.0625, 0.062},   // an exact half: to the even digit
      {0.1875, 0.188},   // an exact half, odd digit before it: up
      {1.0625, 1.062},
      {2.0005, 2.001},   // above the half as a double (2.000500000000000166...)
      {1.0005, 1.0},     // below the half as a double (1.000499999999999944...)
      {1.2345, 1.234},   // below the half as a double
      {0.0005, 0.001},   // above the half as a double
      {-0.0625, -0.062},
      {1.23456, 1.235},
      {1e300, 1e300},
  };
  for (const auto& c : cases) EXPECT_EQ(Round3(c.d), c.want) << c.d;
  // NaN is unequal to itself, so it cannot be a row in the table above.
  EXPECT_TRUE(std::isnan(Round3(kNaN)));
  EXPECT_EQ(Round3(-kInf), -kInf);
}

TEST(Repr, Texts) {
  struct Case {
    std::string s;
    std::string want;
  };
  // Single quotes are the default; double quotes are used when the text has a single quote but no
  // double one, and with both the single quote is escaped. Each bad byte becomes one U+FFFD. The
  // literal "a\xff" "b" is in two pieces because the b would otherwise be read as another hex
  // digit.
  std::vector<Case> cases = {
      {"web1", "'web1'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\\b", "'a\\\\b'"},
      {"a\nb", "'a\\nb'"},
      {"a\tb\r", "'a\\tb\\r'"},
      {"\x01\x1b", "'\\x01\\x1b'"},
      {"\x7f", "'\\x7f'"},
      {"caf\xc3\xa9 \xe2\x80\xa8", "'caf\xc3\xa9 \xe2\x80\xa8'"},
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
      {"a\xff" "b", "'a\xef\xbf\xbd" "b'"},
      {"\xc3", "'\xef\xbf\xbd'"},
      {"\xed\xa0\x80", "'\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd'"},  // an encoded surrogate is not UTF-8
      {std::string("a\0b", 3), "'a\\x00b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Repr(c.s), c.want) << c.want;
}

TEST(Table, Layout) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> header;
    std::string want;
  };
  // A column is as wide as its widest cell, counted in code points, with two blanks between
  // columns. The accented word has five bytes but four characters, so "ab" gets two blanks of
  // padding and two of gap.
  std::vector<Case> cases = {
      {"plain", {{"web1", "running"}, {"db", "asleep"}}, {"NAME", "STATE"},
       "NAME  STATE\n"
       "web1  running\n"
       "db    asleep"},
      {"no rows", {}, {"NAME", "STATE"}, "NAME  STATE"},
      {"accents by code points",
       {{"caf\xc3\xa9", "x"}, {"ab", "y"}},
       {"N", "V"},
       "N     V\n"
       "caf\xc3\xa9  x\n"
       "ab    y"},
      {"empty last cells leave no blanks",
       {{"a", "1", ""}, {"bbb", "", ""}},
       {"NAME", "N", "TAGS"},
       "NAME  N  TAGS\n"
       "a     1\n"
       "bbb"},
      {"short row", {{"a"}}, {"A", "B"}, "A  B\na"},
  };
  for (const auto& c : cases) EXPECT_EQ(Table(c.rows, c.header), c.want) << c.name;
}

}  // namespace
}  // namespace gorva::common
