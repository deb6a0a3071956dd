#pragma once
// What the swap needs to know of this system (swap_posix.cpp / swap_windows.cpp).

namespace gorva::update {

// Whether the running executable must be renamed aside before a new one takes its name.
extern const bool renameAside;

}  // namespace gorva::update
