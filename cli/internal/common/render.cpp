/*
 * Turns Values into display text, numbers and truth values in Python's style, and lays out plain
 * text tables. A service number stays text until Float or Int needs its value; Int tries the exact
 * integer first and otherwise goes through Float and SaturatingInt. Str hands doubles to PyFloat
 * and containers to the JSON encoder. The functions share no state, so they can be called in any
 * order.
 */
#include "render.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "json.hpp"
#include "text.hpp"

namespace gorva::common {

namespace {

// Whether a number text whose value lies outside the doubles is huge (rather than tiny):
// its decimal exponent decides, and out of range it is far from zero either way.
bool hugeNumber(std::string_view t) {
  // e10 becomes the decimal exponent of the first nonzero digit: "123e400" gives 2 + 400 = 402,
  // and "0.001e-400" gives -3 - 400 = -403.
  std::size_t i = t.starts_with('-') ? 1 : 0;
  long long e10 = 0;
  std::size_t intDigits = 0;
  while (i < t.size() && t[i] == '0') ++i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++intDigits;
  if (intDigits > 0) {
    e10 = static_cast<long long>(intDigits) - 1;
    while (i < t.size() && t[i] != 'e' && t[i] != 'E') ++i;
  } else {
    if (i < t.size() && t[i] == '.') ++i;
    std::size_t zeros = 0;
    while (i < t.size() && t[i] == '0') ++i, ++zeros;
    e10 = -static_cast<long long>(zeros) - 1;
    while (i < t.size() && t[i] != 'e' && t[i] != 'E') ++i;
  }
  if (i < t.size()) {
    ++i;
    bool neg = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    long long exp = 0;
    // The cap keeps an exponent of any length from overflowing the integer.
    for (; i < t.size(); ++i) exp = std::min(exp * 10 + (t[i] - '0'), 1'000'000'000'000LL);
    e10 += neg ? -exp : exp;
  }
  return e10 > 0;
}

// The grammar check comes first because from_chars also accepts texts such as "inf" and "nan",
// which are not JSON; malformed text counts as 0.
double numberValue(std::string_view t) {
  if (!IsJSONNumber(t)) return 0;
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  // from_chars reports overflow and underflow with the same code and leaves d alone, so the text
  // has to decide: "-1e400" becomes minus infinity and "-1e-400" becomes -0.0.
  if (ec == std::errc::result_out_of_range) {
    double inf = std::numeric_limits<double>::infinity();
    bool neg = t.starts_with('-');
    if (hugeNumber(t)) return neg ? -inf : inf;
    return neg ? -0.0 : 0.0;
  }
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return d;
}

// A JSON number equals zero exactly when its mantissa has no digit other than 0.
bool numberIsZero(std::string_view t) {
  // Digits of the exponent do not count: "0.00e5" is zero, while "1e-400" is not, although Float
  // gives 0 for it. An empty text counts as zero.
  for (char c : t) {
    if (c == 'e' || c == 'E') break;
    if (c >= '1' && c <= '9') return false;
  }
  return true;
}

}  // namespace

// Service numbers keep their spelling, so "1.50" stays "1.50", while a client double of 1.5 prints
// as "1.5". A container that Encode cannot write yields an empty string.
std::string Str(const Value& v) {
  struct {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(const Number& n) const { return n.text; }
    std::string operator()(std::int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(double d) const { return PyFloat(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const List&) const { return Encode(*self); }
    std::string operator()(const Map&) const { return Encode(*self); }
    // Encode takes a whole Value, but visit passes only the list or map inside it, so the visitor
    // carries a pointer to its owner.
    const Value* self;
  } str{&v};
  return std::visit(str, v.storage());
}

// Null, booleans, texts and containers all give 0; a text is not parsed even if it holds digits.
double Float(const Value& v) {
  const auto& s = v.storage();
  if (const auto* n = std::get_if<Number>(&s)) return numberValue(n->text);
  if (const auto* i = std::get_if<std::int64_t>(&s)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&s)) return *d;
  return 0;
}

std::int64_t Int(const Value& v) {
  const auto& s = v.storage();
  if (const auto* n = std::get_if<Number>(&s)) {
    // Going through a double first would round whole numbers above 2^53, such as 9007199254740993.
    if (auto i = ParseInt64(n->text)) return *i;
  }
  // The client's own integers are exact already; a trip through a double would round them.
  if (const auto* i = std::get_if<std::int64_t>(&s)) return *i;
  return SaturatingInt(Float(v));
}

// Numbers kept as text are judged by their digits, so one too small for a double is still true.
// NaN is true as well, since it differs from 0.
bool Truthy(const Value& v) {
  struct {
    bool operator()(std::monostate) const { return false; }
    bool operator()(bool b) const { return b; }
    bool operator()(const Number& n) const { return !numberIsZero(n.text); }
    bool operator()(std::int64_t i) const { return i != 0; }
    bool operator()(double d) const { return d != 0; }
    bool operator()(const std::string& s) const { return !s.empty(); }
    bool operator()(const List& l) const { return !l.empty(); }
    bool operator()(const Map& m) const { return !m.empty(); }
  } truthy;
  return std::visit(truthy, v.storage());
}

// Converting a double outside the integer's range is undefined in C++, so the limits are tested
// before the cast. NaN needs its own test because it compares false with both. Fractions are cut
// towards zero: -2.9 gives -2.
std::int64_t SaturatingInt(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; every double below it and at least -2^63 converts safely.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::string PyFloat(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // signbit also sees the sign of negative zero, which d < 0 would miss, so -0.0 prints as "-0.0".
  std::string sign = std::signbit(d) ? "-" : "";
  if (d == 0) return sign + "0.0";

  // The shortest digits that read back as d, and the decimal exponent of the first one.
  std::array<char, 64> buf{};
  // Forcing scientific form guarantees an 'e' to split at, and fabs keeps the sign out of the
  // digits.
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(d), std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  std::size_t e = sci.find('e');
  std::string mantissa(sci.substr(0, e));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  // from_chars accepts a leading minus but not a plus.
  if (expText.starts_with('+')) expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  if (exp < -4 || exp >= 16) {
    // to_chars already writes "1.5e-07": a sign and at least two exponent digits.
    return sign + std::string(sci);
  }
  std::string out;
  // With exp as the place of the first digit, 0.00015 (digits "15", exp -4) gets three zeros after
  // "0."; 1500 (digits "15", exp 3) is padded to "1500" plus ".0"; 12.5 (digits "125", exp 1) is
  // split after two digits.
  if (exp < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
    out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." + digits.substr(static_cast<std::size_t>(exp) + 1);
  }
  return sign + out;
}

double RoundHalfEven(double d, int decimals) {
  if (!std::isfinite(d)) return d;
  // Fixed notation with a precision converts the exact binary value, ties to even.
  std::array<char, 400> buf{};
  // At 3 decimals 0.0625 is an exact tie and gives 0.062. The buffer has room for a sign, 309
  // integer digits, the point and 89 decimals.
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed, decimals);
  double out = 0;
  std::from_chars(buf.data(), res.ptr, out);
  return out;
}

double Round3(double d) { return RoundHalfEven(d, 3); }

std::string Repr(std::string_view s) {
  bool hasSingle = s.find('\'') != std::string_view::npos;
  bool hasDouble = s.find('"') != std::string_view::npos;
  // Double quotes are used only when they avoid escaping: it's becomes "it's", but a text with
  // both kinds is put in single quotes and its single quotes are escaped.
  char quote = hasSingle && !hasDouble ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = NextCodePoint(s, i);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 32 || c == 127) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else {
      AppendUTF8(out, c);
    }
  }
  out += quote;
  return out;
}

// The header fixes the number of columns: cells beyond it are dropped, and missing ones are left
// blank.
std::string Table(const std::vector<std::vector<std::string>>& rows, const std::vector<std::string>& header) {
  std::vector<std::size_t> widths(header.size());
  auto cell = [&](const std::vector<std::string>& row, std::size_t col) -> std::string_view {
    return col < row.size() ? std::string_view(row[col]) : std::string_view();
  };
  auto measure = [&](const std::vector<std::string>& row) {
    // Widths count code points, not bytes, so accented letters do not push later columns out of
    // line.
    for (std::size_t col = 0; col < widths.size(); ++col) widths[col] = std::max(widths[col], CodePoints(cell(row, col)));
  };
  measure(header);
  for (const auto& row : rows) measure(row);

  std::string out;
  auto line = [&](const std::vector<std::string>& row) {
    // Blanks at the end of a line are stripped, so the last column leaves no padding behind.
    std::string l;
    for (std::size_t col = 0; col < widths.size(); ++col) {
      if (col > 0) l += "  ";
      std::string_view c = cell(row, col);
      l += c;
      // The subtraction cannot go below zero, because the header and every row were measured
      // before any line is written.
      l.append(widths[col] - CodePoints(c), ' ');
    }
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l;
  };
  line(header);
  for (const auto& row : rows) {
    // The break goes before each row, so the table does not end in a newline, and without rows
    // only the header line is returned.
    out += '\n';
    line(row);
  }
  return out;
}

}  // namespace gorva::common
