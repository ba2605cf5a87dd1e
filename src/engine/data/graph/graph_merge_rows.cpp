/*
 * Rebuilds a graph row's storage key on the given branch from its family, space and key suffix,
 * then wraps it as a put or a delete.
 */
#include "engine/data/graph/graph_merge_rows.h"

#include "core/panic.h"
#include "engine/persistence/row_key.h"

namespace velmor::engine {

RowMutation graph_merge_row_mutation(RowFamily family, const BranchId& branch, std::string_view space,
                                     storage::BytesView key_suffix, std::optional<storage::BytesView> value) {
  if (family != RowFamily::GraphMetadata && family != RowFamily::GraphNode && family != RowFamily::GraphOutEdge &&
      family != RowFamily::GraphOntology) {
    velmor::panic("graph merge rows cover the metadata, node, outgoing edge and ontology families only");
  }
  StorageRowKey row{build_row_key(family, space, key_suffix), branch, family_storage_space(family)};
  if (!value) return RowMutation::del(std::move(row));
  // The bytes are copied into an owned buffer, so the mutation does not depend on the caller's
  // view staying alive.
  return RowMutation::put(std::move(row), storage::Bytes(value->begin(), value->end()));
}

}  // namespace velmor::engine
