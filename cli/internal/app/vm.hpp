#pragma once
// The built-in VM tables that the vm verbs, their help texts and the size listing share.

#include <array>
#include <string_view>

namespace gorva::app {

struct SizeRow {
  std::string_view name;
  int vcpus;
  int memMiB;
  int diskGB;
};

inline constexpr std::array<SizeRow, 4> sizeTable{{
    {"small", 1, 2048, 10},
    {"mid", 2, 4096, 20},
    {"large", 4, 8192, 40},
    {"xl", 4, 16384, 80},
}};

inline constexpr std::array<std::string_view, 7> agentTable{"claude", "codex",  "opencode", "pi",
                                                            "kiro",   "openclaw", "hermes"};

// GB of disk for each GB of memory of a custom size.
inline constexpr int diskPerMemory = 5;

}  // namespace gorva::app
