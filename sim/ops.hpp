#pragma once
// The ops the sim answers: one function each, found by name in one table. A unit of ops (one
// per noun) adds its functions with its own Add...Ops.

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/value.hpp"
#include "model.hpp"

namespace gorva::sim {

struct OpCall {
  Model& model;  // locked for the op's whole run
  const Principal& who;
  const common::Map& args;
  const std::string& tenant;  // as the call named it; empty for none
};

using Reply = std::expected<common::Value, common::Error>;
using Op = Reply (*)(OpCall&);
using OpTable = std::map<std::string, Op, std::less<>>;

const OpTable& Ops();

// A required text argument; missing or of another type is refused with "invalid".
std::expected<std::string, common::Error> ArgText(const common::Map& args, std::string_view key);

void AddIdentityOps(OpTable& t);

}  // namespace gorva::sim
