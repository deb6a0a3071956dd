// Random bytes into the JSON reader; whatever decodes must encode and decode to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"
#include "common/render.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto v = gorva::common::Decode(bytes);
  if (!v) return 0;
  std::string text = gorva::common::Encode(*v);
  auto again = gorva::common::Decode(text);
  if (!again || gorva::common::Encode(*again) != text) std::abort();
  (void)gorva::common::Str(*v);
  (void)gorva::common::Int(*v);
  (void)gorva::common::Truthy(*v);
  return 0;
}
