/*
 * Answers the platform questions for POSIX builds with std::filesystem, using error codes so that
 * a failure gives a fallback path and not an exception.
 */
#include <filesystem>

#include "platform.hpp"
#include "sshconfig.hpp"

namespace gorva::sshconfig {

bool BuildIsWindows() { return false; }

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.string();
}

std::string resolvedPath(const std::string& path) {
  std::string abs = absolutePath(path);
  std::error_code ec;
  // canonical fails for a path that does not exist.
  std::filesystem::path real = std::filesystem::canonical(abs, ec);
  return ec ? abs : real.string();
}

}  // namespace gorva::sshconfig
