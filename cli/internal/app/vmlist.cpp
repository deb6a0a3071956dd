#include "vmlist.hpp"

#include <fmt/printf.h>

#include "common/render.hpp"
#include "runner.hpp"
#include "vm.hpp"

namespace gorva::app {

using common::Str;

std::vector<std::string> orderedKeys(const common::Map& m) {
  std::vector<std::string> keys;
  for (const SizeRow& row : sizeTable)
    if (m.contains(row.name)) keys.emplace_back(row.name);
  for (const auto& [key, value] : m) {
    bool builtIn = false;
    for (const SizeRow& row : sizeTable) builtIn = builtIn || row.name == key;
    if (!builtIn) keys.push_back(key);
  }
  return keys;
}

std::string SizeLine(const std::string& name, const common::Value& s) {
  return fmt::sprintf("%-5s %s vCPU, %d GB, %s GB disk, $%s/h awake, $%s/h asleep", name, Str(s["vcpus"]),
                      common::Int(s["mem_mib"]) / 1024, Str(s["disk_gb"]), Str(s["awake_per_hour"]),
                      Str(s["asleep_per_hour"]));
}

void runner::printSizes(const Value& sizes) const {
  const common::Map& inner = sizes["sizes"].map();
  std::string def = Str(sizes["default"]);
  for (const std::string& key : orderedKeys(inner)) {
    const Value& record = inner.find(key)->second;
    out(fmt::sprintf("  %s%s\n", SizeLine(key, record), key == def ? "   (default)" : ""));
  }
  out(fmt::sprintf("  custom: --cpus (1 or even) and --memory, e.g. --cpus 4 --memory 6G. %d GB of disk per GB of "
                   "memory\n",
                   diskPerMemory));
}

}  // namespace gorva::app
