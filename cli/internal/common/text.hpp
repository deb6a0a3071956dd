#pragma once
// Small text helpers shared by every unit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gorva::common {

// Number of Unicode code points; a byte that is not valid UTF-8 counts as one.
std::size_t CodePoints(std::string_view s);

// Decodes one code point at s[i], advancing i; invalid bytes give U+FFFD and advance one byte.
char32_t NextCodePoint(std::string_view s, std::size_t& i);
void AppendUTF8(std::string& out, char32_t c);

std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Fields(std::string_view s);  // split at runs of white space
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// A decimal integer with an optional sign, within the signed 64-bit range; nothing else.
std::optional<std::int64_t> ParseInt64(std::string_view s);

std::string Base64Std(std::string_view bytes, bool pad = true);
std::string Base64URL(std::string_view bytes);  // URL-safe alphabet, no padding
std::optional<std::string> DecodeBase64Std(std::string_view text);  // padding required

// application/x-www-form-urlencoded query value.
std::string QueryEscape(std::string_view s);

}  // namespace gorva::common
