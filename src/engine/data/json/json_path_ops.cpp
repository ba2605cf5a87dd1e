/*
 * Walks a JSON value one path segment at a time to read, store or remove what the path names. A
 * set sends all segments but the last through descend_for_set, which creates missing members, and
 * hands the last to insert_at_path. Object lookups share one binary search, so the code depends on
 * sorted members and puts new ones where that search points. Document limits are checked after the
 * change, by remove_at_path and apply_json_set_entry but not by the two set functions beneath
 * them, so a limit error comes back with the document already changed.
 */
#include "engine/data/json/json_path_ops.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/normalize.h"
#include "engine/validation/payload_limits.h"

namespace velmor::engine {
namespace {

EngineError expected_object() {
  return EngineError::new_error("invalid_argument.engine.json_path_type", "JSON path expected object");
}
EngineError expected_array() {
  return EngineError::new_error("invalid_argument.engine.json_path_type", "JSON path expected array");
}
// Raised only by sets, for an index at or past the end; for the same index a read gives null and a
// removal gives false.
EngineError path_not_found() {
  return EngineError::new_error("invalid_argument.engine.json_path_not_found", "JSON path not found");
}

// Members are sorted by key, so a member is found (or its place is) by
// binary search.
json::Object::iterator member_position(json::Object& object, std::string_view key) {
  // Gives the first member whose key is not less than `key`: among a and c, looking for b lands on
  // c and looking for d lands on the end. Callers must therefore test for the end and compare the
  // key before using the member.
  return std::lower_bound(object.begin(), object.end(), key,
                          [](const json::Member& member, std::string_view k) { return member.first < k; });
}
json::Object::const_iterator member_position(const json::Object& object, std::string_view key) {
  return std::lower_bound(object.begin(), object.end(), key,
                          [](const json::Member& member, std::string_view k) { return member.first < k; });
}

// The pointer leads into the object itself, so a walk can go on from it and change the document in
// place.
json::Value* find_member(json::Object& object, std::string_view key) {
  auto it = member_position(object, key);
  return (it != object.end() && it->first == key) ? &it->second : nullptr;
}

// One step down for a set: creates what is missing along keys.
std::expected<json::Value*, EngineError> descend_for_set(json::Value& current, const JsonPathSegment& segment) {
  if (segment.is_key()) {
    // Only a key step turns null into an object; an index step on null fails below with the array
    // error.
    if (current.is_null()) current = json::Value(json::Object{});
    if (!current.is_object()) return std::unexpected(expected_object());
    json::Object& object = current.as_object();
    auto it = member_position(object, segment.key);
    if (it == object.end() || it->first != segment.key) {
      // The new member is an object even when the next step is an index. Setting a, then 0, on an
      // empty object creates a as {} and then fails because {} is not an array. `it` is reassigned
      // because the insertion may invalidate the old iterator.
      it = object.insert(it, json::Member{segment.key, json::Value(json::Object{})});
    }
    return &it->second;
  }
  if (!current.is_array()) return std::unexpected(expected_array());
  json::Array& array = current.as_array();
  // Compared before the cast below, so the cast index is known to be in range.
  if (segment.index >= array.size()) return std::unexpected(path_not_found());
  return &array[static_cast<std::size_t>(segment.index)];
}

}  // namespace

// With no segments the loop does not run and the document itself is returned. The result points
// into `document`, so it must not be used after that part is changed or destroyed.
const json::Value* find_at_path(const json::Value& document, const JsonPath& path) {
  const json::Value* current = &document;
  for (const JsonPathSegment& segment : path.segments()) {
    if (segment.is_key()) {
      if (!current->is_object()) return nullptr;
      const json::Object& object = current->as_object();
      auto it = member_position(object, segment.key);
      if (it == object.end() || it->first != segment.key) return nullptr;
      current = &it->second;
    } else {
      if (!current->is_array()) return nullptr;
      const json::Array& array = current->as_array();
      if (segment.index >= array.size()) return nullptr;
      current = &array[static_cast<std::size_t>(segment.index)];
    }
  }
  return current;
}

std::expected<void, EngineError> insert_at_path(json::Value& target, const JsonPathSegment& last, json::Value value) {
  // The stored value may hold objects of its own; they need sorted members too, or later binary
  // searches inside them would miss keys.
  json::normalize_dynamic(value);
  if (last.is_key()) {
    if (target.is_null()) target = json::Value(json::Object{});
    if (!target.is_object()) return std::unexpected(expected_object());
    json::Object& object = target.as_object();
    auto it = member_position(object, last.key);
    if (it != object.end() && it->first == last.key) {
      it->second = std::move(value);
    } else {
      object.insert(it, json::Member{last.key, std::move(value)});
    }
    return {};
  }
  if (!target.is_array()) return std::unexpected(expected_array());
  json::Array& array = target.as_array();
  // A set replaces an element; it never appends or extends.
  if (last.index >= array.size()) return std::unexpected(path_not_found());
  array[static_cast<std::size_t>(last.index)] = std::move(value);
  return {};
}

std::expected<void, EngineError> set_at_path(json::Value& document, std::span<const JsonPathSegment> segments,
                                             json::Value value) {
  // The root has no container to insert into, and segments.back() below needs at least one
  // segment.
  if (segments.empty()) {
    json::normalize_dynamic(value);
    document = std::move(value);
    return {};
  }
  json::Value* current = &document;
  // Stops before the last segment: of three, 0 and 1 are descended and 2 is left to
  // insert_at_path.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    auto next = descend_for_set(*current, segments[i]);
    if (!next) return std::unexpected(std::move(next.error()));
    current = *next;
  }
  return insert_at_path(*current, segments.back(), std::move(value));
}

std::expected<bool, EngineError> remove_at_path(json::Value& document, const JsonPath& path) {
  const auto& segments = path.segments();
  if (segments.empty()) return false;
  json::Value* current = &document;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const JsonPathSegment& segment = segments[i];
    if (segment.is_key()) {
      if (!current->is_object()) return std::unexpected(expected_object());
      json::Value* member = find_member(current->as_object(), segment.key);
      // A removal creates nothing on its way: a missing member means there is nothing to remove,
      // while a value of the wrong kind is an error.
      if (member == nullptr) return false;
      current = member;
    } else {
      if (!current->is_array()) return std::unexpected(expected_array());
      json::Array& array = current->as_array();
      if (segment.index >= array.size()) return false;
      current = &array[static_cast<std::size_t>(segment.index)];
    }
  }
  const JsonPathSegment& last = segments.back();
  bool removed = false;
  if (last.is_key()) {
    if (!current->is_object()) return std::unexpected(expected_object());
    json::Object& object = current->as_object();
    auto it = member_position(object, last.key);
    if (it != object.end() && it->first == last.key) {
      object.erase(it);
      removed = true;
    }
  } else {
    if (!current->is_array()) return std::unexpected(expected_array());
    json::Array& array = current->as_array();
    if (last.index < array.size()) {
      // Later elements move down by one: removing index 1 of [a, b, c] leaves [a, c], so indexes
      // worked out earlier may no longer fit.
      array.erase(array.begin() + static_cast<std::ptrdiff_t>(last.index));
      removed = true;
    }
  }
  // An unchanged document skips the limit check.
  if (!removed) return false;
  if (auto limits = validate_json_document_limits(document); !limits) return std::unexpected(std::move(limits.error()));
  return true;
}

std::expected<void, EngineError> apply_json_set_entry(json::Value& document, const JsonPath& path, json::Value value) {
  if (auto set = set_at_path(document, path.segments(), std::move(value)); !set) {
    return std::unexpected(std::move(set.error()));
  }
  // The whole document is checked, since a value that is acceptable alone can still push the
  // result over a limit.
  return validate_json_document_limits(document);
}

}  // namespace velmor::engine
