#pragma once
// The command tree and the functions that every noun's tree builder uses.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "argv/argv.hpp"

namespace gorva::app {

// A new, linked tree for one run. It must not move once linked, hence the pointer.
std::unique_ptr<argv::Command> Tree();

// The destination of a flag: leading "-" removed, inner "-" turned into "_".
std::string dest(std::string_view flag);

// An option with one value from a fixed list.
argv::Arg choice(const std::string& flag, const std::string& help, std::vector<std::string> choices);

// Check for integer values: trimmed, optional sign, digits, within 64 bits.
std::expected<std::vector<std::string>, std::string> checkInt(const std::string& value);

// Appends --tenant to each verb of the noun that has none.
argv::Command withTenant(argv::Command noun);
argv::Command withTenantOne(argv::Command cmd);

// Small constructors that keep the tree builders readable.
argv::Arg positional(const std::string& dest, const std::string& help);
argv::Arg flag(const std::string& flag, const std::string& help);
argv::Arg option(const std::string& flag, const std::string& help);
argv::Command verb(const std::string& name, const std::string& help, std::vector<argv::Arg> args = {});
argv::Command noun(const std::string& name, const std::string& help, std::vector<argv::Command> verbs);
// A noun whose verbs are built only when the parser enters it: every run builds the root, and
// only the verbs of the noun it names.
using VerbsFunc = std::function<std::vector<argv::Command>()>;
argv::Command noun(const std::string& name, const std::string& help, VerbsFunc verbs);

}  // namespace gorva::app
