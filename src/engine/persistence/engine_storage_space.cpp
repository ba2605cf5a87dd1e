/*
 * Maps stored bytes back to the engine's enums and each row family to its storage space. The two
 * lookups from a byte return nullopt for an unknown value, while family_storage_space takes an
 * enum value and panics if it matches no case.
 */
#include "engine/persistence/engine_storage_space.h"

#include "core/panic.h"

namespace velmor::engine {

std::optional<RowFamily> row_family_from_tag(std::uint8_t tag) {
  // The cast accepts whatever byte it gets, so this list must stay equal to the RowFamily tags. An
  // unlisted tag let through here would reach the panic in family_storage_space.
  switch (tag) {
    case 'k': case 'j': case 'm': case 'i': case 'v': case 'c': case 'e': case 'E':
    case 't': case 'g': case 'n': case 'o': case 'r': case 'b': case 'y': case 'T':
      return static_cast<RowFamily>(tag);
    default:
      return std::nullopt;
  }
}

std::optional<EngineStorageSpace> engine_storage_space_from_id(std::uint8_t id) {
  for (std::size_t i = 0; i < kEngineStorageSpaceIds.size(); ++i) {
    // The table position is itself the enum value: id 0x43 sits at position 14, which is
    // GraphTypeIndexRows.
    if (kEngineStorageSpaceIds[i] == id) return static_cast<EngineStorageSpace>(i);
  }
  return std::nullopt;
}

EngineStorageSpace family_storage_space(RowFamily family) {
  switch (family) {
    case RowFamily::KvPair: return EngineStorageSpace::KvRows;
    case RowFamily::JsonDocument: return EngineStorageSpace::JsonDocumentRows;
    // Definitions and entries share one space; their tags 'm' and 'i' keep the keys apart.
    case RowFamily::JsonIndexDefinition:
    case RowFamily::JsonIndexEntry: return EngineStorageSpace::JsonIndexRows;
    case RowFamily::VectorRecord: return EngineStorageSpace::VectorRows;
    case RowFamily::VectorCollection: return EngineStorageSpace::VectorCollectionRows;
    case RowFamily::Event: return EngineStorageSpace::EventRows;
    case RowFamily::EventLogMetadata: return EngineStorageSpace::EventMetadataRows;
    case RowFamily::EventTypeIndex: return EngineStorageSpace::EventTypeIndexRows;
    case RowFamily::GraphMetadata: return EngineStorageSpace::GraphMetadataRows;
    case RowFamily::GraphNode: return EngineStorageSpace::GraphNodeRows;
    case RowFamily::GraphOutEdge: return EngineStorageSpace::GraphOutEdgeRows;
    case RowFamily::GraphReverseEdge: return EngineStorageSpace::GraphReverseEdgeRows;
    case RowFamily::GraphBinding: return EngineStorageSpace::GraphBindingRows;
    case RowFamily::GraphOntology: return EngineStorageSpace::GraphOntologyRows;
    case RowFamily::GraphTypeIndex: return EngineStorageSpace::GraphTypeIndexRows;
  }
  panic("row family outside the sixteen families");
}

}  // namespace velmor::engine
