#include "value.hpp"

namespace gorva::common {

namespace {

// Function-local, so that readers work even from other units' static initializers.
template <typename T>
const T& empty() {
  static const T e;
  return e;
}

}  // namespace

const List& Value::list() const {
  const auto* l = std::get_if<List>(&v_);
  return l ? *l : empty<List>();
}

const Map& Value::map() const {
  const auto* m = std::get_if<Map>(&v_);
  return m ? *m : empty<Map>();
}

const Value& Value::operator[](std::string_view key) const {
  const Map& m = map();
  auto it = m.find(key);
  return it == m.end() ? empty<Value>() : it->second;
}

const std::string& Value::text() const {
  const auto* s = std::get_if<std::string>(&v_);
  return s ? *s : empty<std::string>();
}

}  // namespace gorva::common
