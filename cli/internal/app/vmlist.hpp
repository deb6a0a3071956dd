#pragma once
// Printers of VM records and of the size list, shared by several commands.

#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace gorva::app {

// The map's keys in size order: the built-in sizes first, in table order, then the rest by bytes.
std::vector<std::string> orderedKeys(const common::Map& m);
std::string SizeLine(const std::string& name, const common::Value& size);

// "-" for a VM record without a role, else the role.
std::string roleCell(const common::Value& vm);

// Texts of a resource record (ram, disk, ...): its use, and its warning.
std::string UsageText(const common::Value& resource);
std::string WarningText(const common::Value& resource);

// The layouts of utcText.
inline constexpr std::string_view dateMinute = "YYYY-MM-DD HH:MM";
inline constexpr std::string_view hourMinute = "HH:MM";

// A time in UTC, cut down to a whole second, in one of the layouts above.
std::string utcText(std::string_view layout, const common::Value& t);
std::string NextWakeText(const std::string& label, const common::Value& at, const common::Value& jobAt);
// The answer of the crons op as lines, without a final line break.
std::string CronsText(const common::Value& answer);

}  // namespace gorva::app
