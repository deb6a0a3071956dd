// Random service values into the VM printers: the detail block, the listing with its warnings,
// the events of vm info and the crons text. Whatever the shape, they print and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "app/runner.hpp"
#include "app/vmlist.hpp"
#include "common/json.hpp"

using gorva::common::List;
using gorva::common::Map;
using gorva::common::Value;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The listing keeps the SSH settings in step: give it a home of its own, never the real one.
  static char home[] = "/tmp/gorva-vmprint-fuzz-XXXXXX";
  if (!mkdtemp(home)) std::abort();
  setenv("HOME", home, 1);
  std::atexit([] { rmdir(home); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = gorva::common::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  std::string out;
  gorva::app::runner r;
  r.Stdout = [&](std::string_view t) { out += t; };
  r.Stderr = r.Stdout;
  r.Now = [] { return std::chrono::system_clock::from_time_t(1700000000); };
  Value listing = v->isList() ? *v : Value(List{*v});
  r.Call = [&](std::string_view op, const Map&) -> std::expected<Value, gorva::common::Failure> {
    return op == "ls" ? listing : *v;
  };

  r.printVM(*v, "fuzz");
  if (out.empty() || out.back() != '\n') std::abort();

  r.Parsed.Path = {"vm", "ls"};
  out.clear();
  if (r.vmLs().code != 0 || out.empty() || out.back() != '\n') std::abort();

  r.Parsed.Path = {"vm", "info"};
  r.Parsed.Values["name"] = {"web1"};
  if (r.vmInfo().code != 0) std::abort();
  (void)gorva::app::CronsText(*v);
  return 0;
}
