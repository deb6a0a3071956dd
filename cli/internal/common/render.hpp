#pragma once
// How a service value becomes text, a number or a truth value, how texts are quoted in messages,
// and how tables are laid out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "value.hpp"

namespace gorva::common {

std::string Str(const Value& v);
double Float(const Value& v);
std::int64_t Int(const Value& v);
bool Truthy(const Value& v);
std::string PyFloat(double d);
double Round3(double d);
// The double rounded to that many decimals: the exact value it holds, a half to the even digit.
double RoundHalfEven(double d, int decimals);
std::string Repr(std::string_view s);

// Lines of the table, header first, joined by newlines, no final newline.
std::string Table(const std::vector<std::vector<std::string>>& rows, const std::vector<std::string>& header);

// Saturating conversion of a double to the 64-bit range (NaN gives 0).
std::int64_t SaturatingInt(double d);

}  // namespace gorva::common
