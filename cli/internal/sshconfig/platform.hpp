#pragma once
// The path work that differs by platform (sshconfig_posix.cpp / sshconfig_windows.cpp).

#include <string>

namespace gorva::sshconfig {

// The path made absolute; unchanged when that fails.
std::string absolutePath(const std::string& path);

// The absolute path with symbolic links resolved; the absolute path when that fails.
std::string resolvedPath(const std::string& path);

}  // namespace gorva::sshconfig
