/*
 * Maps each branch capability to its row family, storage space and key prefix, and converts rows
 * between their stored form and a form free of the space: an identity, an optional value and a
 * commit version. Decoding strips the family prefix from a key, and capability_row_mutation puts a
 * prefix back in front of the identity for the branch and space it is given. KV, JSON and event
 * rows go through their own families' helpers both ways; the other six capabilities share one
 * generic path. Nothing here keeps state, and decoding failures come back as errors, while a
 * capability outside the enum panics where a switch has no default.
 */
#include "engine/data/capability_rows.h"

#include <algorithm>
#include <utility>

#include "core/panic.h"
#include "engine/data/event/event_rows.h"
#include "engine/data/json/json_document_rows.h"
#include "engine/data/kv/kv_rows.h"
#include "engine/persistence/row_key_decoding.h"

namespace velmor::engine {
namespace {

// The two refusals of the split step, after the key decoder accepted the key.
struct SplitRefusals {
  // This pair answers a key that does not start with the requested space's prefix. The views own
  // nothing, so they must point at literals or constants.
  std::string_view outside_code;
  std::string_view outside_message;
  // This pair answers a row that is not a tombstone and yet has no value.
  std::string_view no_value_code;
  std::string_view no_value_message;
};

// The four graph capabilities share these texts, so only the error codes tell them apart. Metadata
// and ontology share the outside-space code as well and differ only in the no-value code.
constexpr std::string_view kGraphOutside = "stored graph row key is outside the requested space";
constexpr std::string_view kGraphNoValue = "stored graph row is present but carries no value";

// The switches without a default let the compiler warn when a new capability lacks a case; the
// panic after them catches a value cast from outside the enum.
SplitRefusals split_refusals(BranchCapability capability) {
  switch (capability) {
    case BranchCapability::Kv:
      return {kKvKeyCode, "stored KV row key is not valid for the selected product space", "data_loss.engine.kv_value",
              "stored KV row is present but carries no value"};
    case BranchCapability::Json:
      return {kJsonKeyCode, "stored JSON row key is not valid for the selected product space",
              "data_loss.engine.json_document", "stored JSON document row is present but carries no value"};
    case BranchCapability::Vector:
      return {kVectorKeyCode, "stored vector row key is outside the requested space", "data_loss.engine.vector_record",
              "stored vector row is present but carries no value"};
    case BranchCapability::VectorCollection:
      return {kVectorCollectionKeyCode, "stored vector collection row key is outside the requested space",
              "data_loss.engine.vector_collection", "stored vector collection row is present but carries no value"};
    case BranchCapability::Event:
      return {kEventKeyCode, "stored event row key is outside the requested space", "data_loss.engine.event_record",
              "stored event row is present but carries no value"};
    case BranchCapability::GraphMetadata:
      return {kGraphKeyCode, kGraphOutside, "data_loss.engine.graph_metadata", kGraphNoValue};
    case BranchCapability::GraphNode:
      return {kGraphNodeKeyCode, kGraphOutside, "data_loss.engine.graph_node_record", kGraphNoValue};
    case BranchCapability::GraphEdge:
      return {kGraphEdgeKeyCode, kGraphOutside, "data_loss.engine.graph_edge_record", kGraphNoValue};
    case BranchCapability::GraphOntology:
      return {kGraphKeyCode, kGraphOutside, "data_loss.engine.graph_ontology_record", kGraphNoValue};
  }
  velmor::panic("branch capability out of range");
}

// Runs the family's key decoder; only its verdict matters here.
std::expected<void, EngineError> check_key(BranchCapability capability, std::string_view space,
                                           storage::BytesView key) {
  // Generic because each decoder returns a different type: the decoded parts are dropped and only
  // the error is carried on.
  auto verdict = [](auto decoded) -> std::expected<void, EngineError> {
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return {};
  };
  switch (capability) {
    case BranchCapability::Kv:
      return verdict(decode_kv_row_key(space, key));
    case BranchCapability::Json:
      return verdict(decode_json_row_key(space, key));
    case BranchCapability::Vector:
      return verdict(decode_vector_row_key(space, key));
    case BranchCapability::VectorCollection:
      return verdict(decode_vector_collection_row_key(space, key));
    case BranchCapability::Event:
      return verdict(decode_event_row_key(space, key));
    case BranchCapability::GraphMetadata:
      return verdict(decode_graph_metadata_row_key(space, key));
    case BranchCapability::GraphNode:
      return verdict(decode_graph_node_row_key(space, key));
    case BranchCapability::GraphEdge:
      // The edge decoder is told which family and error to use. Both must match capability_family
      // and capability_graph_of_row, or an edge row could pass one step and be refused by another.
      return verdict(
          decode_graph_edge_row_key(space, key, RowFamily::GraphOutEdge, kGraphEdgeKeyCode, kGraphEdgeKeyNotValid));
    case BranchCapability::GraphOntology:
      return verdict(decode_graph_ontology_row_key(space, key));
  }
  velmor::panic("branch capability out of range");
}

}  // namespace

// An edge is represented by its GraphOutEdge row alone. The generic prefix and the storage space
// both derive from this mapping, so changing a case moves where rows of that capability are looked
// for.
RowFamily capability_family(BranchCapability capability) {
  switch (capability) {
    case BranchCapability::Kv:
      return RowFamily::KvPair;
    case BranchCapability::Json:
      return RowFamily::JsonDocument;
    case BranchCapability::Vector:
      return RowFamily::VectorRecord;
    case BranchCapability::VectorCollection:
      return RowFamily::VectorCollection;
    case BranchCapability::Event:
      return RowFamily::Event;
    case BranchCapability::GraphMetadata:
      return RowFamily::GraphMetadata;
    case BranchCapability::GraphNode:
      return RowFamily::GraphNode;
    case BranchCapability::GraphEdge:
      return RowFamily::GraphOutEdge;
    case BranchCapability::GraphOntology:
      return RowFamily::GraphOntology;
  }
  velmor::panic("branch capability out of range");
}

// Goes through the family so that the space and the key prefix cannot disagree.
EngineStorageSpace capability_storage_space(BranchCapability capability) {
  return family_storage_space(capability_family(capability));
}

// Merge covers these three; the other six capabilities answer false.
bool capability_merge_covered(BranchCapability capability) {
  return capability == BranchCapability::Kv || capability == BranchCapability::Json ||
         capability == BranchCapability::Vector;
}

// False for every capability, so this is not the opposite of capability_merge_covered: Event, for
// example, is neither covered nor excluded.
bool capability_merge_excluded(BranchCapability) { return false; }

// For the generic capabilities this is both the prefix that decoding strips and the one that
// capability_row_mutation prepends, so the two stay inverse as long as both call it.
RowKey capability_row_prefix(BranchCapability capability, std::string_view space) {
  switch (capability) {
    case BranchCapability::Kv: return kv_family_prefix(space);
    case BranchCapability::Json: return json_diff_prefix(space);
    case BranchCapability::Event: return event_family_prefix(space);
    default: return build_row_key(capability_family(capability), space);
  }
}

std::expected<DecodedRow, EngineError> decode_capability_row(BranchCapability capability, std::string_view space,
                                                             const EngineRow& row) {
  // The kv, JSON document and event families decode their own rows; the
  // identity is what follows the family prefix (their key, id or suffix as
  // stored).
  switch (capability) {
    // The order of the three braces is identity, value, commit version, as in the two cases below.
    case BranchCapability::Kv: {
      auto change = decode_kv_change_row(space, row);
      if (!change) return std::unexpected(std::move(change.error()));
      return DecodedRow{std::move(change->key), std::move(change->value), change->version};
    }
    case BranchCapability::Json: {
      auto change = decode_json_diff_row(space, row);
      if (!change) return std::unexpected(std::move(change.error()));
      // The id is held as text, so its bytes are copied into the identity; capability_row_mutation
      // reads them back as text.
      return DecodedRow{storage::Bytes(change->id.begin(), change->id.end()), std::move(change->value),
                        change->commit_version};
    }
    case BranchCapability::Event: {
      auto change = decode_event_change_row(space, row);
      if (!change) return std::unexpected(std::move(change.error()));
      return DecodedRow{std::move(change->suffix), std::move(change->value), change->version};
    }
    default: break;
  }
  // The family's decoder runs first, so a malformed key is reported with the decoder's own error
  // before the prefix is compared.
  if (auto checked = check_key(capability, space, row.key); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const SplitRefusals refusals = split_refusals(capability);
  // The decoder has tested the same prefix; the split stays self-contained.
  const RowKey prefix = capability_row_prefix(capability, space);
  // The length test must come first: std::equal reads as many key bytes as the prefix has, which
  // would run past the end of a shorter key.
  if (row.key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), row.key.begin())) {
    return std::unexpected(EngineError::new_error(refusals.outside_code, std::string(refusals.outside_message)));
  }
  DecodedRow decoded;
  // With a prefix of 10 bytes and a key of 14, the identity is the last 4 bytes.
  decoded.identity.assign(row.key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), row.key.end());
  decoded.commit_version = row.commit_version;
  // A tombstone leaves the value unset, which is how a deletion is told from a put. A value that
  // is present but empty is still a value and is kept.
  if (!row.is_tombstone) {
    if (!row.value) {
      return std::unexpected(
          EngineError::new_error(refusals.no_value_code, std::string(refusals.no_value_message)));
    }
    decoded.value = *row.value;
  }
  return decoded;
}

// Names the graph a row belongs to, taken from its key alone. A capability that is not a graph one
// gives an empty optional as a success, without its key being checked; a graph key that does not
// decode is an error.
std::expected<std::optional<std::string>, EngineError> capability_graph_of_row(BranchCapability capability,
                                                                               std::string_view space,
                                                                               storage::BytesView key) {
  switch (capability) {
    case BranchCapability::GraphMetadata: {
      auto graph = decode_graph_metadata_row_key(space, key);
      if (!graph) return std::unexpected(std::move(graph.error()));
      return std::optional<std::string>(std::move(*graph));
    }
    case BranchCapability::GraphOntology: {
      auto graph = decode_graph_ontology_row_key(space, key);
      if (!graph) return std::unexpected(std::move(graph.error()));
      return std::optional<std::string>(std::move(*graph));
    }
    case BranchCapability::GraphNode: {
      auto parts = decode_graph_node_row_key(space, key);
      if (!parts) return std::unexpected(std::move(parts.error()));
      return std::optional<std::string>(std::move(parts->graph));
    }
    case BranchCapability::GraphEdge: {
      auto parts =
          decode_graph_edge_row_key(space, key, RowFamily::GraphOutEdge, kGraphEdgeKeyCode, kGraphEdgeKeyNotValid);
      if (!parts) return std::unexpected(std::move(parts.error()));
      return std::optional<std::string>(std::move(parts->graph));
    }
    default:
      return std::optional<std::string>();
  }
}

// The reverse of decode_capability_row: an absent value becomes a delete and a present one, even
// if empty, a put. Branch and space are the destination's, so an identity decoded in one space can
// be written into another.
RowMutation capability_row_mutation(BranchCapability capability, const BranchId& branch, std::string_view space,
                                    storage::BytesView identity, const std::optional<storage::Bytes>& value) {
  // Borrows the caller's bytes for the builders below and stays empty for a delete. Testing the
  // optional and not the length keeps an empty value from turning into a delete.
  std::optional<storage::BytesView> bytes;
  if (value) bytes = storage::BytesView(*value);
  switch (capability) {
    case BranchCapability::Kv: return build_kv_row_mutation(branch, space, identity, bytes);
    case BranchCapability::Json:
      // The identity's bytes are viewed as text without a copy, so the view is good only while the
      // caller's identity is.
      return json_diff_mutation(branch, space,
                                std::string_view(reinterpret_cast<const char*>(identity.data()), identity.size()), value);
    case BranchCapability::Event: return build_event_row_mutation(branch, space, identity, bytes);
    default: break;
  }
  RowKey key = capability_row_prefix(capability, space);
  // A 10-byte prefix and a 4-byte identity give back the 14-byte key that decoding would split at
  // the same place.
  key.insert(key.end(), identity.begin(), identity.end());
  // The key is moved into the row here and must not be read afterwards.
  StorageRowKey row{std::move(key), branch, capability_storage_space(capability)};
  if (value) return RowMutation::put(std::move(row), *value);
  return RowMutation::del(std::move(row));
}

}  // namespace velmor::engine
