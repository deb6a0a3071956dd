#pragma once
// The JSON reader (numbers kept as their text, first value only) and the compact wire writer.

#include <expected>
#include <string>
#include <string_view>

#include "value.hpp"

namespace gorva::common {

// Decodes the first JSON value of the bytes; what follows it is ignored.
// On failure the error is a short description of what was wrong.
std::expected<Value, std::string> Decode(std::string_view bytes);

// Compact JSON: no blanks, keys in byte order, service numbers as received, <, >, &, U+2028 and
// U+2029 escaped. Empty when the value cannot be written (a client double that is not finite).
std::string Encode(const Value& v);

// A text as a JSON string in the wire form, quotes included.
std::string EncodeString(std::string_view s);

// Whether the whole text is one number in JSON's grammar.
bool IsJSONNumber(std::string_view s);

// A text as a JSON string in the settings file's form: ASCII only, \u escapes for everything
// outside 32..127, surrogate pairs above U+FFFF, invalid UTF-8 as U+FFFD.
std::string jsonString(std::string_view s);

}  // namespace gorva::common
