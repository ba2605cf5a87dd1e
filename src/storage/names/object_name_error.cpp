/*
 * Renders naming failures as text in two forms: message() gives a readable sentence and
 * debug_string() gives the kind with its field values. A violation describes what is wrong with a
 * text; an ObjectNameError adds the context, such as the component's role or the object family,
 * and may wrap a violation whose message it appends to its own.
 */
#include "storage/names/object_name_error.h"

#include "storage/base/debug_writer.h"
#include "storage/base/hex_text.h"
#include "storage/base/overloaded.h"

namespace velmor::storage {

VELMOR_STORAGE_ERROR_SPECIAL_MEMBERS(ObjectNameError)
namespace {

// debug_string indexes this array with the numeric value of the kind, so the entries must keep the
// order of the Kind enumerators.
constexpr std::string_view kViolationNames[] = {"Empty",         "TooLong",       "Absolute",   "EmptyComponent",
                                                "TraversalComponent", "TrailingSlash", "InvalidByte"};

}  // namespace

// Both text forms read the two sizes for this kind only.
ObjectNameViolation ObjectNameViolation::too_long(std::uint64_t actual, std::uint64_t max) {
  ObjectNameViolation v(Kind::TooLong);
  v.actual_ = actual;
  v.max_ = max;
  return v;
}

ObjectNameViolation ObjectNameViolation::invalid_byte(std::uint8_t byte) {
  ObjectNameViolation v(Kind::InvalidByte);
  v.byte_ = byte;
  return v;
}

std::string ObjectNameViolation::message() const {
  switch (kind_) {
    case Kind::Empty: return "object name is empty";
    case Kind::TooLong:
      return "object name is " + std::to_string(actual_) + " bytes; maximum is " + std::to_string(max_) + " bytes";
    case Kind::Absolute: return "object name must be database-relative";
    case Kind::EmptyComponent: return "object name contains an empty component";
    case Kind::TraversalComponent: return "object name contains a traversal component";
    case Kind::TrailingSlash: return "object name must not end with '/'";
    // Two hexadecimal digits cover any byte, so unprintable ones stay readable: a space is shown
    // as 0x20.
    case Kind::InvalidByte: return "object name contains invalid byte 0x" + hex_fixed(byte_, 2);
  }
  // Reached only if kind_ matches no case. Leaving out a default label lets compilers that check
  // enum switches point out a kind without a message.
  return {};
}

std::string ObjectNameViolation::debug_string() const {
  std::string out;
  const auto name = kViolationNames[static_cast<int>(kind_)];
  // Only the kinds that carry data print more than their name; Absolute, for example, comes out as
  // the bare word.
  if (kind_ == Kind::TooLong) {
    DebugStruct(out, name).field("actual", actual_).field("max", max_);
  } else if (kind_ == Kind::InvalidByte) {
    append_debug_tuple(out, name, byte_);
  } else {
    out += name;
  }
  return out;
}

std::string ObjectNameError::message() const {
  // std::visit needs the same return type from each lambda, here std::string. With no catch-all
  // lambda, a new alternative does not compile until it gets its own message.
  return std::visit(
      Overloaded{
          [](const InvalidObjectName& v) { return "invalid object name: " + v.violation.message(); },
          [](const EmptyComponent& v) { return std::string(v.role.view()) + " component is empty"; },
          [](const ComponentContainsSeparator& v) {
            return std::string(v.role.view()) + " component must not contain '/'";
          },
          [](const InvalidComponent& v) {
            // The violation's sentence follows the role: a space in a branch gives "branch
            // component is invalid: object name contains invalid byte 0x20".
            return std::string(v.role.view()) + " component is invalid: " + v.source.message();
          },
          [](const LevelOutOfRange& v) {
            return "table level " + std::to_string(v.level) + " exceeds maximum " + std::to_string(v.max);
          },
          [](const InvalidObjectShape& v) {
            // The reason can be a bare role, as from parse_hex_u64_component: "invalid wal object
            // shape: segment id".
            return "invalid " + std::string(family_word(v.family)) + " object shape: " + std::string(v.reason.view());
          },
      },
      variant());
}

std::string ObjectNameError::debug_string() const {
  std::string out;
  // These lambdas append to `out` through the reference capture and return nothing, so `out` must
  // be declared before the visit.
  std::visit(Overloaded{
                 [&](const InvalidObjectName& v) { append_debug_tuple(out, "InvalidObjectName", v.violation); },
                 [&](const EmptyComponent& v) { DebugStruct(out, "EmptyComponent").field("role", v.role); },
                 [&](const ComponentContainsSeparator& v) {
                   DebugStruct(out, "ComponentContainsSeparator").field("role", v.role);
                 },
                 [&](const InvalidComponent& v) {
                   DebugStruct(out, "InvalidComponent").field("role", v.role).field("source", v.source);
                 },
                 [&](const LevelOutOfRange& v) {
                   DebugStruct(out, "LevelOutOfRange").field("level", v.level).field("max", v.max);
                 },
                 [&](const InvalidObjectShape& v) {
                   DebugStruct(out, "InvalidObjectShape").field("family", v.family).field("reason", v.reason);
                 },
             },
             variant());
  return out;
}

}  // namespace velmor::storage
