/*
 * Turns a JSON object into a checked fault and keeps the armed faults until requests use them up.
 * ParseFault stops at the first problem and touches no shared state; Add, Take and Clear share one
 * list under mu_, so they can be called from different threads.
 */
#include "faults.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"

namespace gorva::sim {

namespace {

std::optional<std::int64_t> intField(const common::Value& v) {
  if (!v.isNumber()) return std::nullopt;
  return common::ParseInt64(std::get<common::Number>(v.storage()).text);
}

}  // namespace

std::expected<Fault, std::string> ParseFault(const common::Value& doc) {
  static constexpr std::string_view known[] = {"body", "content_type", "count", "headers", "kind", "ms", "op", "status"};
  if (!doc.isMap()) return std::unexpected("a fault is a JSON object");
  // Refusing unknown keys makes a misspelled one an error instead of a setting that is silently
  // ignored.
  for (const auto& [k, v] : doc.map()) {
    if (std::find(std::begin(known), std::end(known), k) == std::end(known))
      return std::unexpected(fmt::format("unknown key {}", k));
  }
  Fault f;
  f.kind = doc["kind"].text();
  if (f.kind != "delay" && f.kind != "answer" && f.kind != "cut")
    return std::unexpected("kind is delay, answer or cut");
  if (!doc["op"].isNull()) {
    if (!doc["op"].isText()) return std::unexpected("op must be a text");
    f.op = doc["op"].text();
  }
  if (!doc["count"].isNull()) {
    auto n = intField(doc["count"]);
    if (!n || *n < 1) return std::unexpected("count must be a whole number of at least 1");
    f.count = *n;
  }
  // Keys of another kind pass the name check but are not read, such as a status given with a cut.
  if (f.kind == "delay") {
    auto ms = intField(doc["ms"]);
    if (!ms || *ms < 0 || *ms > 3'600'000) return std::unexpected("a delay needs ms, 0 to 3600000");
    f.ms = *ms;
  }
  if (f.kind == "answer") {
    if (!doc["status"].isNull()) {
      auto s = intField(doc["status"]);
      if (!s || *s < 200 || *s > 599) return std::unexpected("status must be 200 to 599");
      f.status = static_cast<int>(*s);
    }
    if (!doc["body"].isNull() && !doc["body"].isText()) return std::unexpected("body must be a text");
    f.body = doc["body"].text();
    if (!doc["content_type"].isNull()) {
      if (!doc["content_type"].isText()) return std::unexpected("content_type must be a text");
      f.contentType = doc["content_type"].text();
    }
    if (!doc["headers"].isNull() && !doc["headers"].isMap()) return std::unexpected("headers must be an object of texts");
    for (const auto& [name, value] : doc["headers"].map()) {
      // A line break, or a colon in the name, would change where the header ends or begins once it
      // is written out.
      if (!value.isText() || name.find_first_of("\r\n:") != name.npos || value.text().find_first_of("\r\n") != std::string::npos)
        return std::unexpected("headers must be an object of texts");
      f.headers.emplace_back(name, value.text());
    }
  }
  return f;
}

void Faults::Add(Fault f) {
  std::lock_guard lock(mu_);
  armed_.push_back(std::move(f));
}

void Faults::Clear() {
  std::lock_guard lock(mu_);
  armed_.clear();
}

std::optional<Fault> Faults::Take(std::string_view op) {
  std::lock_guard lock(mu_);
  // An empty op matches every operation, and the fault armed first wins when several match.
  auto it = std::find_if(armed_.begin(), armed_.end(), [&](const Fault& f) { return f.op.empty() || f.op == op; });
  if (it == armed_.end()) return std::nullopt;
  // The copy is taken before the count drops, because erase ends the element's life. A fault with
  // count 2 is handed out twice and removed on the second call.
  Fault f = *it;
  if (--it->count == 0) armed_.erase(it);
  return f;
}

}  // namespace gorva::sim
