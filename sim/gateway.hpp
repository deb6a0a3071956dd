#pragma once
// The in-VM gateway's socket: one JSON line in, one line out, one call per connection.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gorva::sim {

class GatewaySocket {
 public:
  // Given the line without its newline: the answer line, or nullopt to close without one.
  using Handler = std::function<std::optional<std::string>(std::string_view line)>;

  GatewaySocket(std::string path, Handler handler);
  ~GatewaySocket();

  std::expected<void, std::string> Bind();
  // Accepts until Stop; each connection is served on its own thread.
  void Serve();
  // Stops accepting, ends open connections and waits for their threads.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace gorva::sim
