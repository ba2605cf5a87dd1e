#pragma once
// Timestamp stamps a commit: microseconds, monotonic per runtime. It is either
// the caller's explicit value or one above the highest timestamp the runtime
// has handed out; storage reads no clock for it. It has no text form beyond
// its debug form Timestamp(n).

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace velmor::storage {

struct Timestamp {
  std::uint64_t value = 0;

  constexpr Timestamp() = default;
  constexpr explicit Timestamp(std::uint64_t v) : value(v) {}

  static constexpr Timestamp max() { return Timestamp{~std::uint64_t{0}}; }

  // Timestamp(n)
  std::string debug_string() const;

  constexpr auto operator<=>(const Timestamp&) const = default;
  constexpr bool operator==(const Timestamp&) const = default;
};

}  // namespace velmor::storage

template <>
struct std::hash<velmor::storage::Timestamp> {
  std::size_t operator()(const velmor::storage::Timestamp& t) const noexcept {
    return std::hash<std::uint64_t>{}(t.value);
  }
};
