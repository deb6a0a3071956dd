#pragma once
// The sim's service: authenticates calls, runs their ops on the model, applies armed faults and
// keeps the call log. Both the HTTP listeners and the gateway socket hand their calls here.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth.hpp"
#include "common/error.hpp"
#include "common/value.hpp"
#include "faults.hpp"
#include "model.hpp"

namespace gorva::sim {

struct HTTPAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  bool cut = false;  // close the connection without answering
  std::vector<std::pair<std::string, std::string>> headers = {};
};

class Service {
 public:
  // The state folder holds the allowed-signers file and the signatures being checked.
  explicit Service(std::string stateDir);
  std::expected<void, std::string> Init();

  // The workspace address whoami gives unless seeded: the sim's own.
  void SetWorkspace(std::string url);

  // POST /v1/call; transport names the listener ("http", "https") in the call log.
  HTTPAnswer Call(std::string_view body, std::string_view authorization, std::string_view transport);
  // One line of the gateway socket, without its newline; nullopt: close without an answer.
  std::optional<std::string> Gateway(std::string_view line);

  // The control endpoints under /_sim/.
  HTTPAnswer Seed(std::string_view body);
  HTTPAnswer Fault(std::string_view body);
  HTTPAnswer Calls();
  HTTPAnswer Reset();

  // Ends delays early, for a prompt shutdown.
  void Stop();

 private:
  std::expected<Principal, common::Error> authenticate(std::string_view authorization);
  common::Value dispatch(const Principal& who, const std::string& op, const common::Map& args,
                         const std::string& tenant);
  // A call's place in the log; a reset starts a new generation, so a call that was running
  // then does not write into a later call's record.
  struct LogRef {
    std::uint64_t generation;
    std::size_t index;
  };
  LogRef logCall(common::Map record);
  void logOutcome(LogRef r, const common::Value& envelope);
  void logSet(LogRef r, const char* key, common::Value v);
  // A fault that ends the call: the answer to give, or cut. A delay waits and gives nullopt.
  std::optional<HTTPAnswer> applyFault(LogRef r, std::string_view op);
  std::expected<void, std::string> writeSigners();

  std::string stateDir_;
  std::string signersPath_;
  std::string workspace_;

  std::mutex mu_;  // guards model_ and the allowed-signers file
  Model model_;

  TokenVerifier tokens_;
  Faults faults_;

  std::mutex logMu_;
  std::vector<common::Map> calls_;
  std::uint64_t generation_ = 0;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
};

}  // namespace gorva::sim
