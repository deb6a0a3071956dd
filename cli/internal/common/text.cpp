/*
 * Decodes and encodes UTF-8, trims, splits and joins text, parses integers, and writes base64 and
 * query strings. The functions keep no state and take their input by length, so a zero byte is
 * ordinary data. Counting characters rests on the code point decoder, and both base64 encoders
 * share one routine that takes the alphabet and the padding as arguments. Malformed input shows in
 * the result, as U+FFFD from the UTF-8 functions and as nullopt from the integer and base64
 * parsers.
 */
#include "text.hpp"

#include <array>
#include <limits>

namespace gorva::common {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// std::isspace would depend on the locale and is undefined for a negative char, which a byte from
// 0x80 up can be.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and writes them as four 6-bit digits, highest first. "foo" is
// 0x666F6F, which splits into 25, 38, 61 and 47 and gives "Zm9v".
std::string base64(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte from 0x80 up would extend its sign over the
    // higher bits and spoil the other digits.
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  // One byte left over needs two digits and two bytes need three, with zeros for the missing low
  // bits. "f" gives 25 and 32, so "Zg", and padding adds 3 - 1 = 2 signs.
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    if (rest == 2) out += alphabet[n >> 6 & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// "=" gives -1 like any other foreign character, so the decoder has to deal with padding before it
// asks here.
int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Needs i < s.size(), since s[i] is read at once. A broken sequence moves i by one byte only, so
// the bytes after it are judged again on their own: ED A0 80 gives three U+FFFD.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t c = 0;
  // The second byte's range also excludes overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; they fall to the
  // last branch with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  // Must come before the reads below, which would pass the end of a text cut inside a character.
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) {
    ++i;
    return kReplacement;
  }
  // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
  c = c << 6 | (b1 & 0x3F);
  for (std::size_t k = 2; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if (!isCont(b)) {
      ++i;
      return kReplacement;
    }
    c = c << 6 | (b & 0x3F);
  }
  i += len;
  return c;
}

void AppendUTF8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so they are replaced and the appended
  // bytes stay valid UTF-8.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  // The loop ends on broken input too, because each call advances i by at least one byte.
  for (std::size_t i = 0; i < s.size(); ++n) NextCodePoint(s, i);
  return n;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // After trailing blanks the word is empty, and this check keeps it out of the result.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::optional<std::int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate the magnitude unsigned so that INT64_MIN's magnitude fits.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With the positive limit and d = 8, (limit - 8) / 10
    // is 922337203685477579, so the prefix 922337203685477580 is refused, while a final 7 is
    // accepted.
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // The magnitude 2^63 has no positive int64 counterpart to negate, so the minimum is returned
  // directly.
  if (negative) return n == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

std::string Base64Std(std::string_view bytes, bool pad) { return base64(bytes, kStdAlphabet, pad); }

std::string Base64URL(std::string_view bytes) { return base64(bytes, kURLAlphabet, false); }

std::optional<std::string> DecodeBase64Std(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::array<int, 4> d{};
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the last group. Elsewhere "=" falls through
      // to base64Digit and is refused, as in "Z===" or "Zg==Zg==".
      if (c == '=' && last && k >= 2) {
        ++pads;
        d[k] = 0;
        continue;
      }
      if (pads > 0) return std::nullopt;  // a digit after "="
      d[k] = base64Digit(c);
      if (d[k] < 0) return std::nullopt;
    }
    unsigned n = static_cast<unsigned>(d[0] << 18 | d[1] << 12 | d[2] << 6 | d[3]);
    out += static_cast<char>(n >> 16 & 0xFF);
    // Each "=" takes away one byte of the three: "Zg==" gives one byte and "Zm8=" gives two.
    if (pads < 2) out += static_cast<char>(n >> 8 & 0xFF);
    if (pads < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Works byte by byte, so a UTF-8 character becomes several escapes: C3 A9 gives %C3%A9. The
    // unsigned type also keeps b >> 4 a valid index into kHex.
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
        b == '.' || b == '~') {
      out += c;
    } else if (b == ' ') {
      // A blank becomes "+", while a real "+" becomes %2B below, so the two stay distinct.
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace gorva::common
