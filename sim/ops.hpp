#pragma once
// The ops the sim answers: one function each, found by name in one table. A unit of ops (one
// per noun) adds its functions with its own Add...Ops.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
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

// Optional arguments of one type: absent gives nullopt, another type is refused with "invalid".
std::expected<std::optional<std::string>, common::Error> OptText(const common::Map& args, std::string_view key);
std::expected<std::optional<std::int64_t>, common::Error> OptInt(const common::Map& args, std::string_view key);

// Only the keys an op knows, so that a client sending more or other keys is caught.
std::optional<common::Error> OnlyArgs(const common::Map& args, std::initializer_list<std::string_view> keys);

// The rule of VM and snapshot names: a-z, 0-9 and single hyphens, starting with a letter, at
// most 31 characters.
bool ValidName(std::string_view name);

void AddIdentityOps(OpTable& t);
void AddVMOps(OpTable& t);
void AddExecOps(OpTable& t);
void AddSnapshotOps(OpTable& t);

}  // namespace gorva::sim
