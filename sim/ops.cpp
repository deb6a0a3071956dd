/*
 * Builds the table of ops once and gives the ops shared argument checks. An op calls OnlyArgs and
 * the readers it needs and passes their errors on as its reply. A reader looks at its own key
 * alone, so a stray argument shows up only through OnlyArgs.
 */
#include "ops.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"

namespace gorva::sim {

const OpTable& Ops() {
  // The static is filled on the first call and, by the language's rule, just once even when
  // several threads arrive together.
  static const OpTable table = [] {
    OpTable t;
    AddIdentityOps(t);
    AddVMOps(t);
    AddExecOps(t);
    AddSnapshotOps(t);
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

std::expected<std::optional<std::string>, common::Error> OptText(const common::Map& args, std::string_view key) {
  auto it = args.find(key);
  // Only an absent key counts as not given; an explicit null is of another type and is refused
  // here, while ArgText calls it missing.
  if (it == args.end()) return std::nullopt;
  if (!it->second.isText()) return std::unexpected(common::Error::invalid(fmt::format("the argument {} must be a text", key)));
  return it->second.text();
}

std::expected<std::optional<std::int64_t>, common::Error> OptInt(const common::Map& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  auto n = it->second.isNumber() ? common::ParseInt64(std::get<common::Number>(it->second.storage()).text) : std::nullopt;
  if (!n) return std::unexpected(common::Error::invalid(fmt::format("the argument {} must be an integer", key)));
  return *n;
}

std::optional<common::Error> OnlyArgs(const common::Map& args, std::initializer_list<std::string_view> keys) {
  for (const auto& [k, v] : args)
    if (std::find(keys.begin(), keys.end(), k) == keys.end())
      return common::Error::invalid(fmt::format("unknown argument: {}", k));
  return std::nullopt;
}

bool ValidName(std::string_view n) {
  if (n.empty() || n.size() > 31 || n.front() < 'a' || n.front() > 'z' || n.back() == '-') return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    // n[i - 1] is never read at index 0, because the first character is already known to be a
    // letter.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && n[i - 1] != '-');
    if (!ok) return false;
  }
  return true;
}

}  // namespace gorva::sim
