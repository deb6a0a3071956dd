#pragma once
// Service values: what the service sends (numbers keep their received text) and what the client
// puts into argument maps (its own integers and doubles).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gorva::common {

class Value;
using List = std::vector<Value>;

// A map from text keys to values, kept as one sorted vector: an answer listing many VMs holds
// hundreds of thousands of small maps, and a node per key would cost far more memory and time.
// Keys are in byte order, which is also the wire order of object keys.
class Map {
 public:
  using value_type = std::pair<std::string, Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  Map() = default;
  Map(std::initializer_list<value_type> items);
  // A map of these items, in any order; of a repeated key the last one counts.
  static Map adopt(std::vector<value_type> items);

  // Defined below Value, which they need whole.
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  std::size_t size() const;
  bool empty() const;

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  const Value& at(std::string_view key) const;

  // Inserts a null value for a missing key.
  Value& operator[](std::string_view key);
  // Sets the key's value, adding the key when missing.
  void insert_or_assign(std::string key, Value v);
  // Adds the key with the value unless it is there already; whether it was added.
  std::pair<iterator, bool> emplace(std::string key, Value v);
  std::size_t erase(std::string_view key);
  iterator erase(const_iterator it);

  bool operator==(const Map& other) const;

 private:
  iterator lowerBound(std::string_view key);
  std::vector<value_type> items_;
};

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

inline Map::iterator Map::begin() { return items_.begin(); }
inline Map::iterator Map::end() { return items_.end(); }
inline Map::const_iterator Map::begin() const { return items_.begin(); }
inline Map::const_iterator Map::end() const { return items_.end(); }
inline std::size_t Map::size() const { return items_.size(); }
inline bool Map::empty() const { return items_.empty(); }
inline bool Map::contains(std::string_view key) const { return find(key) != end(); }
inline Map::iterator Map::erase(const_iterator it) { return items_.erase(it); }
inline bool Map::operator==(const Map& other) const { return items_ == other.items_; }

}  // namespace gorva::common
