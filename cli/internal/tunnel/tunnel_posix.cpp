/*
 * Finds the system, at compile time for macOS and by systemd's runtime folder elsewhere, and
 * whether the effective user is root.
 */
#include <unistd.h>

#include "common/fs.hpp"
#include "tunnel/tunnel.hpp"

namespace gorva::tunnel {

Host ThisHost() {
#if defined(__APPLE__)
  System s = System::MacOS;
#else
  System s = common::Exists("/run/systemd/system").value_or(false) ? System::Systemd : System::Other;
#endif
  return {s, ::geteuid() == 0};
}

}  // namespace gorva::tunnel
