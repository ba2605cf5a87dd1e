#pragma once
// The nine kinds of user data that branch diff and merge compare, and how one
// stored row of each kind is split into the identity it is compared under, its
// value and its version.
//
// A capability's rows are the rows of one row family in one product space:
// every key starts with the family prefix of the space (0x01, the tag, the
// space as a text component) and the identity is what follows that prefix.
// Rows of the other families (JSON indexes, event metadata and type index,
// reverse edges, bindings, the graph type index) are derived from these and
// are never compared.
//
// Only kv, json and vector rows are promoted row by row by a merge; the other
// six are compared by the diff and reported as unsupported by the merge.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error/engine_error.h"
#include "engine/persistence/engine_storage_space.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/storage_access.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

// In comparison order: the order of the entries of one space in a diff.
enum class BranchCapability : std::uint8_t {
  Kv = 0,
  Json = 1,
  Vector = 2,
  VectorCollection = 3,
  Event = 4,
  GraphMetadata = 5,
  GraphNode = 6,
  GraphEdge = 7,
  GraphOntology = 8,
};

inline constexpr std::array<BranchCapability, 9> kBranchCapabilities = {
    BranchCapability::Kv,          BranchCapability::Json,          BranchCapability::Vector,
    BranchCapability::VectorCollection, BranchCapability::Event,    BranchCapability::GraphMetadata,
    BranchCapability::GraphNode,   BranchCapability::GraphEdge,     BranchCapability::GraphOntology,
};

// The row family whose rows make up the capability (graph edges: the outgoing
// rows only).
RowFamily capability_family(BranchCapability capability);
EngineStorageSpace capability_storage_space(BranchCapability capability);
// kv, json and vector.
bool capability_merge_covered(BranchCapability capability);
// No capability is excluded today; the change collection still asks, so that
// a capability can be taken out of merges without touching the diff.
bool capability_merge_excluded(BranchCapability capability);

// The family prefix of the space: every row of the capability in that space
// starts with it, and no other row does.
RowKey capability_row_prefix(BranchCapability capability, std::string_view space);

// One stored row split for comparison.
struct DecodedRow {
  storage::Bytes identity;               // the key after the family prefix of the space
  std::optional<storage::Bytes> value;   // absent for a deleted row
  std::uint64_t commit_version = 0;

  friend bool operator==(const DecodedRow&, const DecodedRow&) = default;
};

// Checks the row's key with the family's key decoder against the space (its
// error is returned unchanged: a key of another space or family fails there),
// then that the key lies under the family prefix, then that a live row carries
// a value. All failures are data_loss errors of the family.
std::expected<DecodedRow, EngineError> decode_capability_row(BranchCapability capability, std::string_view space,
                                                             const EngineRow& row);

// The graph a stored key of a graph capability belongs to (decoded with the
// family's key decoder, whose error is returned); none for the five other
// capabilities, without looking at the key.
std::expected<std::optional<std::string>, EngineError> capability_graph_of_row(BranchCapability capability,
                                                                               std::string_view space,
                                                                               storage::BytesView key);

// The mutation that writes `identity` of the capability on `branch`: a put of
// the value, or a delete when there is none.
RowMutation capability_row_mutation(BranchCapability capability, const BranchId& branch, std::string_view space,
                                    storage::BytesView identity, const std::optional<storage::Bytes>& value);

}  // namespace velmor::engine
