#include "json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "text.hpp"

namespace gorva::common {

namespace {

// Deeper documents are refused: nobody sends them, and they would only cost stack.
constexpr int kMaxDepth = 512;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the longest number in JSON's grammar that starts at s[i]; i when there is none.
std::size_t numberEnd(std::string_view s, std::size_t i) {
  std::size_t j = i;
  if (j < s.size() && s[j] == '-') ++j;
  if (j < s.size() && s[j] == '0') {
    ++j;
  } else if (j < s.size() && isDigit(s[j])) {
    while (j < s.size() && isDigit(s[j])) ++j;
  } else {
    return i;
  }
  if (j + 1 < s.size() && s[j] == '.' && isDigit(s[j + 1])) {
    j += 2;
    while (j < s.size() && isDigit(s[j])) ++j;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < s.size() && isDigit(s[k])) {
      while (k < s.size() && isDigit(s[k])) ++k;
      j = k;
    }
  }
  return j;
}

// Whether RapidJSON could refuse the number as too big even though it only passes on the text:
// it still works out the value and fails beyond about 1e308.
bool mayOverflow(std::string_view n) {
  std::size_t i = n.starts_with('-') ? 1 : 0;
  std::size_t intDigits = 0;
  while (i < n.size() && isDigit(n[i])) ++i, ++intDigits;
  if (intDigits >= 300) return true;
  std::size_t e = n.find_first_of("eE");
  if (e == std::string_view::npos || n[e + 1] == '-') return false;
  std::size_t k = e + 1 + (n[e + 1] == '+' ? 1 : 0);
  long exp = 0;
  for (; k < n.size() && exp < 300; ++k) exp = exp * 10 + (n[k] - '0');
  return exp >= 300;
}

// The bytes that RapidJSON reads, with each number that it might refuse as too big replaced by a
// harmless number of the same length and shape, so that what follows reads as before ("0e000..."
// for one with an exponent, "0.000..." for the others); the handler puts the original text back.
struct Prepared {
  std::string copy;                              // empty when nothing was replaced
  std::map<std::size_t, std::string_view> numbers;  // offset -> original text
};

Prepared prepare(std::string_view s) {
  Prepared p;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c != '-' && !isDigit(c)) {
      ++i;
      continue;
    }
    std::size_t end = numberEnd(s, i);
    if (end == i) {
      ++i;
      continue;
    }
    std::string_view n = s.substr(i, end - i);
    bool hasExp = n.find_first_of("eE") != std::string_view::npos;
    bool hasFrac = n.find('.') != std::string_view::npos;
    // A bare integer followed by "." or "e" is an error either way: RapidJSON may report it.
    bool bareBeforeDot = !hasExp && !hasFrac && end < s.size() && (s[end] == '.' || s[end] == 'e' || s[end] == 'E');
    if (mayOverflow(n) && !bareBeforeDot) {
      if (p.copy.empty()) p.copy.assign(s);
      std::string harmless = std::string(n.starts_with('-') ? "-" : "") + (hasExp ? "0e" : "0.");
      harmless.append(n.size() - harmless.size(), '0');
      p.copy.replace(i, n.size(), harmless);
      p.numbers.emplace(i, n);
    }
    i = end;
  }
  return p;
}

// Texts from the service may carry bytes that are not UTF-8; they read as U+FFFD, so every text
// inside a Value is valid UTF-8.
std::string validUTF8(const char* p, std::size_t n) {
  std::string_view s(p, n);
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  while (i < s.size()) AppendUTF8(out, NextCodePoint(s, i));
  return out;
}

// Members and elements wait on one stack until their container ends; then they move into a map or
// list of exactly their number, so no container grows by reallocating.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  Builder(const rapidjson::MemoryStream& in, const Prepared& prep) : in_(in), prep_(prep) {}

  bool Null() { return add(Value()); }
  bool Bool(bool b) { return add(Value(b)); }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    if (!prep_.numbers.empty()) {
      // The stream stands just after the number.
      auto it = prep_.numbers.find(in_.Tell() - len);
      if (it != prep_.numbers.end()) return add(Value(Number{std::string(it->second)}));
    }
    return add(Value(Number{std::string(str, len)}));
  }
  bool String(const char* str, rapidjson::SizeType len, bool) { return add(Value(validUTF8(str, len))); }
  bool StartObject() { return open(); }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    key_ = validUTF8(str, len);
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    std::vector<Map::value_type> members = takeFrame();
    return add(Value(Map::adopt(std::move(members))));
  }
  bool StartArray() { return open(); }
  bool EndArray(rapidjson::SizeType) {
    std::vector<Map::value_type> elements = takeFrame();
    List l;
    l.reserve(elements.size());
    for (auto& e : elements) l.push_back(std::move(e.second));
    return add(Value(std::move(l)));
  }

  bool tooDeep() const { return tooDeep_; }
  Value take() { return std::move(root_); }

 private:
  struct Frame {
    std::size_t start;  // its first member in pending_
    std::string key;    // its own key in the container around it
  };

  bool open() {
    if (frames_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      tooDeep_ = true;
      return false;
    }
    frames_.push_back({pending_.size(), std::move(key_)});
    key_.clear();
    return true;
  }

  // The members of the innermost container, which ends; the key of that container is current again.
  std::vector<Map::value_type> takeFrame() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    std::vector<Map::value_type> items(std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(f.start)),
                                       std::make_move_iterator(pending_.end()));
    pending_.resize(f.start);
    key_ = std::move(f.key);
    return items;
  }

  bool add(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    pending_.emplace_back(std::move(key_), std::move(v));
    key_.clear();
    return true;
  }

  const rapidjson::MemoryStream& in_;
  const Prepared& prep_;
  std::vector<Frame> frames_;
  std::vector<Map::value_type> pending_;
  std::string key_;
  Value root_;
  bool tooDeep_ = false;
};

std::string_view problem(rapidjson::ParseErrorCode code) {
  using namespace rapidjson;
  switch (code) {
    case kParseErrorObjectMissName:
      return "expected a key in double quotes";
    case kParseErrorObjectMissColon:
      return "expected a colon after a key";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected a comma or } after a member";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return "expected a comma or ] after an element";
    case kParseErrorStringUnicodeEscapeInvalidHex:
      return "bad hexadecimal digits in a \\u escape";
    case kParseErrorStringUnicodeSurrogateInvalid:
      return "a \\u escape of an unpaired surrogate";
    case kParseErrorStringEscapeInvalid:
      return "a bad escape or a control character in a text";
    case kParseErrorStringMissQuotationMark:
      return "a text without its closing quote";
    case kParseErrorNumberTooBig:  // only left for a long integer that a bad fraction or exponent follows
      return "a malformed number";
    case kParseErrorNumberMissFraction:
      return "no digits after a decimal point";
    case kParseErrorNumberMissExponent:
      return "no digits in an exponent";
    default:
      return "not a JSON value";
  }
}

const char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned u) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[u >> shift & 15];
}

// Appends the escape of the ASCII characters both string forms share; false for other characters.
bool appendCommonEscape(std::string& out, char32_t c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\b':
      out += "\\b";
      return true;
    case '\f':
      out += "\\f";
      return true;
    default:
      return false;
  }
}

// The next code point, with invalid bytes (not a real U+FFFD in the text) reported as such.
char32_t nextChar(std::string_view s, std::size_t& i, bool& invalid) {
  std::size_t start = i;
  char32_t c = NextCodePoint(s, i);
  invalid = c == 0xFFFD && i - start == 1;
  return c;
}

void appendWireString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    bool invalid = false;
    char32_t c = nextChar(s, i, invalid);
    if (appendCommonEscape(out, c)) continue;
    if (invalid || c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029) {
      appendU(out, static_cast<unsigned>(c));
    } else {
      AppendUTF8(out, c);
    }
  }
  out += '"';
}

bool write(std::string& out, const Value& v) {
  const auto& s = v.storage();
  if (v.isNull()) {
    out += "null";
  } else if (const auto* b = std::get_if<bool>(&s)) {
    out += *b ? "true" : "false";
  } else if (const auto* n = std::get_if<Number>(&s)) {
    if (!IsJSONNumber(n->text)) return false;
    out += n->text;
  } else if (const auto* i = std::get_if<std::int64_t>(&s)) {
    out += fmt::format("{}", *i);
  } else if (const auto* d = std::get_if<double>(&s)) {
    if (!std::isfinite(*d)) return false;
    std::array<char, 64> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), *d);
    out.append(buf.data(), res.ptr);
  } else if (const auto* t = std::get_if<std::string>(&s)) {
    appendWireString(out, *t);
  } else if (const auto* l = std::get_if<List>(&s)) {
    out += '[';
    for (std::size_t k = 0; k < l->size(); ++k) {
      if (k > 0) out += ',';
      if (!write(out, (*l)[k])) return false;
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : std::get<Map>(s)) {
      if (!first) out += ',';
      first = false;
      appendWireString(out, key);
      out += ':';
      if (!write(out, item)) return false;
    }
    out += '}';
  }
  return true;
}

}  // namespace

bool IsJSONNumber(std::string_view s) { return !s.empty() && numberEnd(s, 0) == s.size(); }

std::expected<Value, std::string> Decode(std::string_view bytes) {
  // RapidJSON counts in 32 bits.
  if (bytes.size() >= std::numeric_limits<std::uint32_t>::max()) return std::unexpected("the JSON input is too large");
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;
  auto parse = [&](const Prepared& prep, std::string_view text, Value& out) {
    rapidjson::MemoryStream in(text.data(), text.size());
    Builder builder(in, prep);
    rapidjson::Reader reader;
    rapidjson::ParseResult r = reader.Parse<kFlags>(in, builder);
    if (r) out = builder.take();
    return std::pair{r, builder.tooDeep()};
  };
  Value out;
  Prepared prep;
  std::string_view text = bytes;
  auto [r, tooDeep] = parse(prep, text, out);
  // Numbers beyond the doubles are rare: only then is the input scanned and read again.
  if (!r && r.Code() == rapidjson::kParseErrorNumberTooBig) {
    prep = prepare(bytes);
    text = prep.copy.empty() ? bytes : std::string_view(prep.copy);
    std::tie(r, tooDeep) = parse(prep, text, out);
  }
  if (r) return out;
  if (tooDeep) return std::unexpected(fmt::format("JSON nested deeper than {} levels", kMaxDepth));
  if (r.Offset() >= text.size())
    return std::unexpected("unexpected end of JSON input");
  return std::unexpected(fmt::format("invalid JSON at byte {}: {}", r.Offset(), problem(r.Code())));
}

std::string Encode(const Value& v) {
  std::string out;
  if (!write(out, v)) return "";
  return out;
}

std::string EncodeString(std::string_view s) {
  std::string out;
  appendWireString(out, s);
  return out;
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = NextCodePoint(s, i);
    if (appendCommonEscape(out, c)) continue;
    if (c >= 32 && c <= 127) {
      out += static_cast<char>(c);
    } else if (c < 0x10000) {
      appendU(out, static_cast<unsigned>(c));
    } else {
      c -= 0x10000;
      appendU(out, 0xD800 + static_cast<unsigned>(c >> 10));
      appendU(out, 0xDC00 + static_cast<unsigned>(c & 0x3FF));
    }
  }
  out += '"';
  return out;
}

}  // namespace gorva::common
