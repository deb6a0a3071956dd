#pragma once
// Faults that tests arm through /_sim/fault: each hits the next matching calls instead of (or,
// for a delay, before) the normal answer.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"

namespace gorva::sim {

struct Fault {
  std::string kind;  // delay, answer or cut
  std::string op;    // only calls of this op; empty for any
  std::int64_t count = 1;
  std::int64_t ms = 0;  // delay
  int status = 200;     // answer
  std::string body;     // answer: the raw bytes sent back
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};  // answer: more headers, e.g. Location
};

std::expected<Fault, std::string> ParseFault(const common::Value& doc);

class Faults {
 public:
  void Add(Fault f);
  void Clear();
  // The first armed fault that matches the op, used up by one.
  std::optional<Fault> Take(std::string_view op);

 private:
  std::mutex mu_;
  std::vector<Fault> armed_;
};

}  // namespace gorva::sim
