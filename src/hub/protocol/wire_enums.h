/*
 * Converts between enumerators and wire texts purely by position: an enumerator's numeric value is
 * the index of its text in the matching array. wire_name indexes the array, and read_enum casts
 * back the index that WireDecoder::enumeration returns. Enumerators and texts must therefore be
 * added, removed and reordered together.
 */
#pragma once
// The hub's wire enumerations. Their member texts are the hub's vocabulary
// ("l2", "dot"), kept apart from the engine's own names.

#include <array>
#include <cstdint>
#include <string_view>

#include "hub/protocol/wire_decoder.h"

namespace velmor::hub::protocol {

enum class PrimitiveType : std::uint8_t { Kv, Json, Vectors, Events, Branches, Graph };
enum class DatasetBadge : std::uint8_t { Official, Community };
enum class VectorCollectionMetric : std::uint8_t { Cosine, L2, Dot };
enum class HashAlgorithm : std::uint8_t { Blake3 };
enum class YankReason : std::uint8_t { Dmca, OwnerRequest, PolicyViolation, Security, Other };

// The stated size makes a surplus text a compile error, but a missing one still compiles and
// leaves an empty view at the end.
inline constexpr std::array<std::string_view, 6> kPrimitiveTypeNames = {"kv",       "json",     "vectors",
                                                                        "events",   "branches", "graph"};
inline constexpr std::array<std::string_view, 2> kDatasetBadgeNames = {"official", "community"};
inline constexpr std::array<std::string_view, 3> kVectorCollectionMetricNames = {"cosine", "l2", "dot"};
inline constexpr std::array<std::string_view, 1> kHashAlgorithmNames = {"blake3"};
inline constexpr std::array<std::string_view, 5> kYankReasonNames = {"dmca", "owner_request", "policy_violation",
                                                                     "security", "other"};

inline std::string_view wire_name(PrimitiveType v) { return kPrimitiveTypeNames[static_cast<std::size_t>(v)]; }
inline std::string_view wire_name(DatasetBadge v) { return kDatasetBadgeNames[static_cast<std::size_t>(v)]; }
// The lookup is unchecked, so v must be a declared enumerator. L2 has the value 1, which picks
// "l2".
inline std::string_view wire_name(VectorCollectionMetric v) {
  return kVectorCollectionMetricNames[static_cast<std::size_t>(v)];
}
inline std::string_view wire_name(HashAlgorithm v) { return kHashAlgorithmNames[static_cast<std::size_t>(v)]; }
inline std::string_view wire_name(YankReason v) { return kYankReasonNames[static_cast<std::size_t>(v)]; }

// Reads a member of the enumeration whose texts are `Names`.
template <class Enum, std::size_t N>
WireResult<Enum> read_enum(WireDecoder& decoder, const std::array<std::string_view, N>& names) {
  // Enum is named by the caller and N comes from the array, so only the call site pairs the two.
  // With kYankReasonNames, "owner_request" gives index 1, which casts to YankReason::OwnerRequest.
  auto index = decoder.enumeration(names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<Enum>(*index);
}

}  // namespace velmor::hub::protocol
