#pragma once
// Printers of VM records and of the size list, shared by several commands.

#include <string>
#include <vector>

#include "common/value.hpp"

namespace gorva::app {

// The map's keys in size order: the built-in sizes first, in table order, then the rest by bytes.
std::vector<std::string> orderedKeys(const common::Map& m);
std::string SizeLine(const std::string& name, const common::Value& size);

}  // namespace gorva::app
