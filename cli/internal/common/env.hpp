#pragma once
// The process environment and the home folder, read through one door so that the platform twins
// (UTF-8 on Windows) live in one place.

#include <optional>
#include <string>
#include <string_view>

namespace gorva::common {

// The value of an environment variable; nullopt when it is not set (set but empty gives "").
std::optional<std::string> Getenv(std::string_view name);

// The value, or "" when not set.
std::string GetenvOr(std::string_view name);

// Sets or removes a variable of this process; children started afterwards see the change.
void Setenv(std::string_view name, std::string_view value);
void Unsetenv(std::string_view name);

// The home folder as the system reports it, or empty when it reports none.
std::string HomeDir();

}  // namespace gorva::common
