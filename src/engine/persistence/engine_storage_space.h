#pragma once
// Where the engine keeps its rows in storage: the sixteen row families with
// their one-letter key tags, the nineteen engine storage spaces with their
// one-byte storage ids, and the control branch. Every value here is part of
// the stored format and never changes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/branch_id.h"
#include "engine/validation/branch_identity.h"  // kControlBranchId

namespace velmor::engine {

// The key tag of each data row family (the second byte of a row key).
enum class RowFamily : std::uint8_t {
  KvPair = 'k',
  JsonDocument = 'j',
  JsonIndexDefinition = 'm',
  JsonIndexEntry = 'i',
  VectorRecord = 'v',
  VectorCollection = 'c',
  Event = 'e',
  EventLogMetadata = 'E',
  EventTypeIndex = 't',
  GraphMetadata = 'g',
  GraphNode = 'n',
  GraphOutEdge = 'o',
  GraphReverseEdge = 'r',
  GraphBinding = 'b',
  GraphOntology = 'y',
  GraphTypeIndex = 'T',
};

inline constexpr std::size_t kRowFamilyCount = 16;

constexpr std::uint8_t row_family_tag(RowFamily family) { return static_cast<std::uint8_t>(family); }

// The family of a tag byte, or none for a byte that is no family's tag.
std::optional<RowFamily> row_family_from_tag(std::uint8_t tag);

// The engine's storage spaces, in their fixed variant order.
enum class EngineStorageSpace : std::uint8_t {
  KvRows,
  JsonDocumentRows,
  JsonIndexRows,
  VectorCollectionRows,
  VectorRows,
  EventRows,
  EventMetadataRows,
  EventTypeIndexRows,
  GraphMetadataRows,
  GraphNodeRows,
  GraphOutEdgeRows,
  GraphReverseEdgeRows,
  GraphBindingRows,
  GraphOntologyRows,
  GraphTypeIndexRows,
  BranchCatalogRows,
  BranchControlRows,
  RegistryRows,
  IdentityRows,
};

inline constexpr std::size_t kEngineStorageSpaceCount = 19;

// The one-byte storage ids by variant position. They are deliberately not in
// variant order (the graph type index is 0x43, the ontology 0x46, and the
// control spaces sit between the event and graph spaces); storage accepts
// only ids of 0x20 and above from the engine.
inline constexpr std::array<std::uint8_t, kEngineStorageSpaceCount> kEngineStorageSpaceIds = {
    0x20, 0x22, 0x24, 0x26, 0x28, 0x2A, 0x2C, 0x2E, 0x36, 0x38,
    0x3A, 0x3C, 0x3E, 0x46, 0x43, 0x30, 0x31, 0x32, 0x34,
};

constexpr std::uint8_t storage_space_id(EngineStorageSpace space) {
  return kEngineStorageSpaceIds[static_cast<std::size_t>(space)];
}

// The engine storage space of a storage id, or none.
std::optional<EngineStorageSpace> engine_storage_space_from_id(std::uint8_t id);

// The storage space that holds the rows of a family.
EngineStorageSpace family_storage_space(RowFamily family);

}  // namespace velmor::engine
