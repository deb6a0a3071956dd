/*
 * Reads the host name into a zeroed buffer whose last byte stays the terminator, or returns
 * errno's text.
 */
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "login.hpp"

namespace gorva::app {

std::expected<std::string, std::string> systemHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::unexpected(std::generic_category().message(errno));
  return std::string(buf);
}

}  // namespace gorva::app
