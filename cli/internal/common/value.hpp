#pragma once
// Service values: what the service sends (numbers keep their received text) and what the client
// puts into argument maps (its own integers and doubles).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gorva::common {

class Value;
using List = std::vector<Value>;
// std::string's ordering is byte order, which is also the wire order of object keys.
using Map = std::map<std::string, Value, std::less<>>;

// A JSON number exactly as the service sent it.
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, Number, std::int64_t, double, std::string, List, Map>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isNumber() const { return std::holds_alternative<Number>(v_); }
  bool isText() const { return std::holds_alternative<std::string>(v_); }
  bool isList() const { return std::holds_alternative<List>(v_); }
  bool isMap() const { return std::holds_alternative<Map>(v_); }

  // Lenient readers: a value of the wrong shape reads as empty, a missing key as null.
  const List& list() const;
  const Map& map() const;
  const Value& operator[](std::string_view key) const;
  // The text when this is a text, else empty.
  const std::string& text() const;

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

}  // namespace gorva::common
