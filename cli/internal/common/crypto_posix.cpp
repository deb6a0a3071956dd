#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "crypto.hpp"

namespace gorva::common {

std::expected<std::string, std::string> SecureRandom(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // The kernel's generator; it blocks only until it was seeded once at boot.
    ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::strerror(errno));
    }
    done += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace gorva::common
