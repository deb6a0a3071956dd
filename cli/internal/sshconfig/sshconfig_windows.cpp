#include <filesystem>

#include "common/win32.hpp"
#include "platform.hpp"
#include "sshconfig.hpp"

namespace gorva::sshconfig {

bool BuildIsWindows() { return true; }

// The program's texts are UTF-8; std::filesystem would read a narrow text in the ANSI code page.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(common::Widen(path), ec);
  return ec ? path : common::Narrow(p.native());
}

std::string resolvedPath(const std::string& path) {
  std::string abs = absolutePath(path);
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(common::Widen(abs), ec);
  return ec ? abs : common::Narrow(real.native());
}

}  // namespace gorva::sshconfig
