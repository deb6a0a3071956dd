/*
 * Keeps a map as one vector in strictly rising key order, so that lookups are binary searches and
 * two equal maps hold equal vectors. Building, inserting and assigning all restore that order
 * before they return, and the search relies on it. The readers of a value never fail on a wrong
 * shape: they hand out a reference to one shared, immutable empty object instead.
 */
#include "value.hpp"

#include <algorithm>
#include <stdexcept>

namespace gorva::common {

namespace {

// Function-local, so that readers work even from other units' static initializers.
template <typename T>
const T& empty() {
  static const T e;
  return e;
}

}  // namespace

Map::Map(std::initializer_list<value_type> items) {
  items_.reserve(items.size());
  for (const value_type& kv : items) insert_or_assign(kv.first, kv.second);
}

Map Map::adopt(std::vector<value_type> items) {
  auto before = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  bool strictlyOrdered = true;
  // One pass over neighbours spares input that is already in order both the sort and the second
  // vector.
  for (std::size_t i = 1; i < items.size() && strictlyOrdered; ++i)
    strictlyOrdered = items[i - 1].first < items[i].first;
  if (!strictlyOrdered) {
    // Stability keeps equal keys in their given order, so the last of a run is the last given:
    // b=1, a=2, b=3 sorts to a=2, b=1, b=3 and ends as a=2, b=3.
    std::stable_sort(items.begin(), items.end(), before);
    // Of each run of one key, the last stays.
    std::vector<value_type> unique;
    unique.reserve(items.size());
    // Only items[i] is moved from, after the comparison, so the key at i + 1 is still whole when
    // it is read.
    for (std::size_t i = 0; i < items.size(); ++i)
      if (i + 1 == items.size() || items[i].first != items[i + 1].first) unique.push_back(std::move(items[i]));
    items = std::move(unique);
  }
  Map m;
  m.items_ = std::move(items);
  return m;
}

Map::iterator Map::lowerBound(std::string_view key) {
  return std::lower_bound(items_.begin(), items_.end(), key,
                          [](const value_type& kv, std::string_view k) { return std::string_view(kv.first) < k; });
}

Map::iterator Map::find(std::string_view key) {
  auto it = lowerBound(key);
  return it != items_.end() && it->first == key ? it : items_.end();
}

Map::const_iterator Map::find(std::string_view key) const { return const_cast<Map*>(this)->find(key); }

const Value& Map::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("no such key");
  return it->second;
}

Value& Map::operator[](std::string_view key) {
  auto it = lowerBound(key);
  // Inserting at the lower bound keeps the order. It also shifts later items or reallocates, so
  // references and iterators taken earlier may no longer hold.
  if (it == items_.end() || it->first != key) it = items_.emplace(it, std::string(key), Value());
  return it->second;
}

void Map::insert_or_assign(std::string key, Value v) {
  // Keys usually come in order (decoding, building argument maps): appending is the common case.
  if (items_.empty() || items_.back().first < key) {
    items_.emplace_back(std::move(key), std::move(v));
    return;
  }
  auto it = lowerBound(key);
  if (it != items_.end() && it->first == key)
    it->second = std::move(v);
  else
    items_.emplace(it, std::move(key), std::move(v));
}

std::pair<Map::iterator, bool> Map::emplace(std::string key, Value v) {
  auto it = lowerBound(key);
  if (it != items_.end() && it->first == key) return {it, false};
  return {items_.emplace(it, std::move(key), std::move(v)), true};
}

std::size_t Map::erase(std::string_view key) {
  auto it = find(key);
  if (it == items_.end()) return 0;
  items_.erase(it);
  return 1;
}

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
  // A missing key gives a null value, whose own map reads as empty, so lookups can be chained
  // through absent levels.
  return it == m.end() ? empty<Value>() : it->second;
}

const std::string& Value::text() const {
  const auto* s = std::get_if<std::string>(&v_);
  return s ? *s : empty<std::string>();
}

}  // namespace gorva::common
