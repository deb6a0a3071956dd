#pragma once
// The call interface every command reaches the service through.

#include <expected>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/value.hpp"

namespace gorva::app {

using common::Failure;
using common::Map;
using common::Value;

struct Backend {
  virtual ~Backend() = default;
  // The tenant is sent only when it is not empty.
  virtual std::expected<Value, Failure> Call(std::string_view op, const Map& args, const std::string& tenant) = 0;
};

struct LoginBackend : Backend {
  virtual std::expected<Value, Failure> Login(const std::string& code, const std::string& verifier,
                                              const std::string& key, const std::string& name) = 0;
};

}  // namespace gorva::app
