#include "ops.hpp"

#include <fmt/format.h>

namespace gorva::sim {

const OpTable& Ops() {
  static const OpTable table = [] {
    OpTable t;
    AddIdentityOps(t);
    return t;
  }();
  return table;
}

std::expected<std::string, common::Error> ArgText(const common::Map& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->second.isNull()) return std::unexpected(common::Error::invalid(fmt::format("missing argument: {}", key)));
  if (!it->second.isText()) return std::unexpected(common::Error::invalid(fmt::format("the argument {} must be a text", key)));
  return it->second.text();
}

}  // namespace gorva::sim
