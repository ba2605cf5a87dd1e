#pragma once
// What a graph binding points at: a record of another primitive, named by its
// kind, an optional branch, a product space and a key. A binding row key
// carries the target as four text components (see row_key.h).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::engine {

// Kinds 0 to 4, in the order of their key texts.
enum class PrimitiveKind : std::uint8_t { Kv, Json, Vector, Event, Graph };

inline constexpr std::array<std::string_view, 5> kPrimitiveKindTexts = {"kv", "json", "vector", "event",
                                                                        "graph"};

constexpr std::string_view primitive_kind_text(PrimitiveKind kind) {
  return kPrimitiveKindTexts[static_cast<std::size_t>(kind)];
}

// Exact, case-sensitive match of a kind text.
constexpr std::optional<PrimitiveKind> primitive_kind_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kPrimitiveKindTexts.size(); ++i) {
    if (kPrimitiveKindTexts[i] == text) return static_cast<PrimitiveKind>(i);
  }
  return std::nullopt;
}

struct GraphBindingTarget {
  PrimitiveKind primitive = PrimitiveKind::Kv;
  std::optional<std::string> branch;  // none: the target names no branch
  std::string space;                  // a validated product space
  std::string key;                    // passed the graph binding key rule

  friend bool operator==(const GraphBindingTarget&, const GraphBindingTarget&) = default;
};

}  // namespace velmor::engine
