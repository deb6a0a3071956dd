#pragma once
// What the exec, logs and metrics ops find inside a sim VM: files for cat, console lines, and
// the series of measurements. Seeded by tests; a VM without an entry has a short console and no
// measurements.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace gorva::sim {

struct Model;

struct VMData {
  std::string tenant;
  std::string vm;
  std::map<std::string, std::string, std::less<>> files;  // path -> content
  std::vector<std::string> console;                      // oldest first
  common::Value rows;                                    // metrics rows, answered as seeded
  common::Value llm;                                     // LLM-call records, answered as seeded
};

// The data of a tenant's VM, or nullptr.
const VMData* FindVMData(const Model& m, std::string_view tenant, std::string_view vm);

// Adds the "vm_data" entries of a seed document:
//   "vm_data": [{"tenant": "acme", "vm": "web1", "files": {"notes.txt": "..."},
//                "console": ["line", ...], "rows": [metrics rows], "llm": [LLM-call records]}]
std::expected<void, std::string> SeedVMData(Model& m, const common::Value& doc);

}  // namespace gorva::sim
