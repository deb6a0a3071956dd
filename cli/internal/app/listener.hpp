#pragma once
// The login's loopback listener: a small HTTP/1.1 server on 127.0.0.1 with one GET route, the
// callback that brings the approval back from the browser. One request per connection, strict
// parsing, limits on the size and the time of a request's head.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gorva::app {

// Query parameters with all their values, in the order they came.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// The parameters of a query text: pairs split at "&", "+" read as a blank, %XX decoded. A pair
// that holds ";" or a broken escape is dropped.
Values parseQuery(std::string_view query);

// For each key in the given order, the key and its first value (empty when it has none), both
// escaped as query components, joined as key=value and then by "&".
std::string encodeInOrder(const Values& values, const std::vector<std::string>& keys);

struct httpRequest {
  std::string method;
  std::string target;  // the origin form: the path and the query
};

enum class parseState {
  incomplete,  // the head has not ended yet
  done,
  bad,       // not a request this server takes: 400
  tooLarge,  // the head passed the size limit: 431
};

struct parsed {
  parseState state = parseState::incomplete;
  httpRequest req;
};

// Parses the head of one GET-style request (no body) from the bytes read so far: CRLF line ends
// only, a request line of three parts, header fields of token names with visible values, a Host
// for HTTP/1.1, and neither a body length nor a transfer coding.
parsed parseRequest(std::string_view bytes, std::size_t maxHead);

struct httpResponse {
  int status = 200;
  std::string body;
};

// The answer to a request refused before any route sees it: 400, 405, 408 or 431.
httpResponse refusal(int status);

// The whole response as sent: status line, headers (HTML, its length, no caching, close) and body.
std::string serialize(const httpResponse& r);

// What the callback brought: an approval code, or a message for the user; exactly one is set.
struct callback {
  std::string code;
  std::string err;
};

struct routed {
  httpResponse response;
  std::optional<callback> result;
};

// The callback handler: the page for any GET, and the login's result when it was the callback.
// The state is checked before anything else.
routed callbackHandler(const httpRequest& req, std::string_view state);

// The page of the listener with its title and text, and for the approval the verification block.
std::string page(std::string_view title, std::string_view text, bool verify);

// A text for a message: Repr of it, cut to 64 characters and "..." inside the quotes when longer.
std::string shown(std::string_view text);

// The answer to one connection's request: refused when it came late, too large, malformed or not
// a GET; otherwise what the route makes of it.
routed answerRequest(const parsed& p, bool late, const std::function<routed(const httpRequest&)>& route);

struct listenerLimits {
  std::size_t maxHead = 64 << 10;  // room for the cookies of other programs on 127.0.0.1
  std::chrono::milliseconds headTime{30'000};
  std::size_t maxConnections = 16;
};

class Listener {
 public:
  using Route = std::function<routed(const httpRequest&)>;
  // Takes each result after its page is sent.
  using Sink = std::function<void(const callback&)>;

  // Listens on 127.0.0.1 at a port the system chooses and serves on threads of its own; the
  // system's reason when it cannot listen (listener_posix.cpp).
  static std::expected<std::unique_ptr<Listener>, std::string> Start(Route route, Sink sink, listenerLimits limits = {});

  virtual ~Listener() = default;
  virtual int Port() const = 0;
  // Stops accepting at once, gives requests in progress up to grace to finish, then ends them;
  // returns when every thread of the listener has ended. Later calls do nothing.
  virtual void Shutdown(std::chrono::milliseconds grace) = 0;
};

}  // namespace gorva::app
