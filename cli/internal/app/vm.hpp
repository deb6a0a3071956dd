#pragma once
// The vm noun's tree and the built-in VM tables that its verbs, their help texts and the size
// listing share.

#include <array>
#include <string>
#include <string_view>

#include "argv/argv.hpp"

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

argv::Command vmTree();

// The sizes of the size table for help texts: "small 1cpu/2G/10G disk, mid ...".
std::string SizeHelp();

}  // namespace gorva::app
