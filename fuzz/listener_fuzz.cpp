// Random bytes as the login listener reads them: the request parser must decide the same on
// every way the bytes can arrive, and what it lets through must be a plain origin-form GET-style
// head that the callback handler answers without giving out a code for another state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/listener.hpp"

namespace {

constexpr std::size_t maxHead = 512;
const std::string state = "fuzz-state";

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gorva::app;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  parsed whole = parseRequest(bytes, maxHead);
  // Read in two pieces: once a prefix decides, more bytes do not change the decision.
  std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  parsed first = parseRequest(bytes.substr(0, cut), maxHead);
  if (first.state != parseState::incomplete) {
    check(first.state == whole.state);
    check(first.req.method == whole.req.method && first.req.target == whole.req.target);
  }
  if (whole.state != parseState::done) return 0;

  const httpRequest& req = whole.req;
  check(!req.method.empty() && !req.target.empty() && req.target.front() == '/');
  for (char c : req.target) check(c > 0x20 && c < 0x7f);

  routed r = callbackHandler(req, state);
  check(r.response.status == 200 || r.response.status == 400 || r.response.status == 404);
  if (r.result) {
    check(r.result->code.empty() != r.result->err.empty());
    std::string_view t = req.target;
    Values q = parseQuery(t.substr(t.find('?') == std::string_view::npos ? t.size() : t.find('?') + 1));
    if (!r.result->code.empty()) check(q["state"].front() == state && q["code"].front() == r.result->code);
  }
  std::string sent = serialize(r.response);
  check(sent.size() > r.response.body.size() &&
        sent.find("Content-Length: " + std::to_string(r.response.body.size()) + "\r\n") != std::string::npos);

  // The link's encoding reads back as written.
  Values v{{"a", {std::string(bytes.substr(0, 40))}}, {"b", {req.target}}};
  Values back = parseQuery(encodeInOrder(v, {"a", "b"}));
  check(back["a"].front() == v["a"].front() && back["b"].front() == req.target);
  return 0;
}
