#pragma once
// ObjectNameViolation: which naming rule an object name or component breaks.
// ObjectNameError: the failure of building or parsing a family's object name
// or prefix (role texts name what was being built: "object-name",
// "object-prefix", "branch", "table", "quarantine object", "segment id", ...).
// Neither reports a source.

#include <cstdint>
#include <string>
#include <variant>

#include "storage/names/object_family.h"
#include "storage/base/static_text.h"
#include "storage/base/storage_error.h"
#include "storage/base/variant_error.h"

namespace velmor::storage {

class ObjectNameViolation final : public StorageError {
 public:
  enum class Kind : std::uint8_t {
    Empty = 0,
    TooLong = 1,
    Absolute = 2,
    EmptyComponent = 3,
    TraversalComponent = 4,
    TrailingSlash = 5,
    InvalidByte = 6,
  };

  static ObjectNameViolation empty() { return ObjectNameViolation(Kind::Empty); }
  static ObjectNameViolation too_long(std::uint64_t actual, std::uint64_t max);
  static ObjectNameViolation absolute() { return ObjectNameViolation(Kind::Absolute); }
  static ObjectNameViolation empty_component() { return ObjectNameViolation(Kind::EmptyComponent); }
  static ObjectNameViolation traversal_component() { return ObjectNameViolation(Kind::TraversalComponent); }
  static ObjectNameViolation trailing_slash() { return ObjectNameViolation(Kind::TrailingSlash); }
  static ObjectNameViolation invalid_byte(std::uint8_t byte);

  Kind kind() const { return kind_; }
  std::uint64_t actual() const { return actual_; }  // TooLong
  std::uint64_t max() const { return max_; }        // TooLong
  std::uint8_t byte() const { return byte_; }       // InvalidByte

  std::string message() const override;
  std::string debug_string() const override;

  bool operator==(const ObjectNameViolation& other) const {
    return kind_ == other.kind_ && actual_ == other.actual_ && max_ == other.max_ && byte_ == other.byte_;
  }

 private:
  explicit ObjectNameViolation(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint64_t actual_ = 0;
  std::uint64_t max_ = 0;
  std::uint8_t byte_ = 0;
};

class ObjectNameError final : public StorageError {
 public:
  // "invalid object name: {violation}"
  struct InvalidObjectName {
    ObjectNameViolation violation;
  };
  // "{role} component is empty"
  struct EmptyComponent {
    StaticText role{};
  };
  // "{role} component must not contain '/'"
  struct ComponentContainsSeparator {
    StaticText role{};
  };
  // "{role} component is invalid: {source}" (the violation is a field, not a source)
  struct InvalidComponent {
    StaticText role{};
    ObjectNameViolation source;
  };
  // "table level {level} exceeds maximum {max}"
  struct LevelOutOfRange {
    std::uint32_t level = 0;
    std::uint32_t max = 0;
  };
  // "invalid {family} object shape: {reason}"
  struct InvalidObjectShape {
    ObjectFamily family{};
    StaticText reason{};
  };

  using Variant = std::variant<InvalidObjectName, EmptyComponent, ComponentContainsSeparator, InvalidComponent,
                               LevelOutOfRange, InvalidObjectShape>;

  VELMOR_STORAGE_ERROR_VARIANT_ACCESS(ObjectNameError)

  std::string message() const override;
  std::string debug_string() const override;

};

// The layout error of object naming carries this name where it is raised.
using ObjectLayoutError = ObjectNameError;

}  // namespace velmor::storage
