#pragma once
// Usage and help texts, laid out for the terminal's width.

#include <string>
#include <vector>

#include "argv.hpp"

namespace gorva::argv {

// COLUMNS minus 2, or 78 when COLUMNS is missing, not an integer or below 1.
int width();

std::string UsageText(const Command& cmd);
std::string HelpText(const Command& cmd);

std::string metavar(const Arg& a);
std::string usagePart(const Arg& a);
std::string invocation(const Arg& a);
std::vector<std::string> wrap(const std::string& text, int width);

}  // namespace gorva::argv
