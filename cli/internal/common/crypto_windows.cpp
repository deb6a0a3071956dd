#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include <fmt/format.h>

#include "crypto.hpp"

namespace gorva::common {

std::expected<std::string, std::string> SecureRandom(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t done = 0; done < n;) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n - done, 1u << 30));
    // The system's generator, as the kernel seeds it; no algorithm handle to open or keep.
    NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk,
                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return std::unexpected(fmt::format("the system's random generator failed (status {:#x})",
                                                   static_cast<unsigned long>(st)));
    done += chunk;
  }
  return out;
}

}  // namespace gorva::common
