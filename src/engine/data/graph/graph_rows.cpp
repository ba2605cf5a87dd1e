/*
 * Maps graph nodes, edges, bindings, type index entries and metadata to storage rows and back, and
 * commits changes to them together with the graph's stored counts. Reads go from a key builder
 * through a point read or a paged prefix scan to a decoder, and a value that is absent where one
 * is needed becomes a data loss error. Writes are staged in a GraphMutationMap, joined by a
 * metadata row with the moved counts, and handed to commit_graph_writes. That call notes the row
 * changes in the analytics snapshot cache, commits, and then closes the note whether the commit
 * worked or not. Counts are moved from the latest committed metadata, so one change must be
 * committed before update_graph_counts is called for the next.
 */
#include "engine/data/graph/graph_rows.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/saturating.h"
#include "engine/control/database.h"
#include "engine/data/branch_resolution.h"
#include "engine/data/data_commit.h"
#include "engine/data/graph/analytics/edge_row_parts.h"
#include "engine/data/graph/analytics/snapshot_cache.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/row_key_decoding.h"
#include "engine/persistence/scan_bounds.h"

namespace velmor::engine {

namespace {

// Room the commit keeps for the rows that register a new space.
constexpr std::size_t kSingleCommitRows = 2 * kGraphCommitChunk - 16;

// The spaces whose rows show up in a receipt. Reverse edge, binding and type index rows are
// companions of a node or out-edge row, so they stay out: an edge write puts two rows but counts
// as one.
bool counted_space(EngineStorageSpace space) {
  return space == EngineStorageSpace::GraphMetadataRows || space == EngineStorageSpace::GraphNodeRows ||
         space == EngineStorageSpace::GraphOutEdgeRows || space == EngineStorageSpace::GraphOntologyRows;
}


// A signed delta on an unsigned count; none when it leaves 0..2^64-1.
std::optional<std::uint64_t> apply_delta(std::uint64_t count, std::int64_t delta) {
  if (delta >= 0) {
    const auto up = static_cast<std::uint64_t>(delta);
    // Compared by subtraction, since count + up could wrap and then look small.
    if (count > std::numeric_limits<std::uint64_t>::max() - up) return std::nullopt;
    return count + up;
  }
  // Negating the lowest int64 directly would overflow, so the magnitude is built in two steps. For
  // -1 this gives 0 + 1 = 1; for -2^63 it gives (2^63 - 1) + 1 = 2^63, which fits the unsigned
  // type.
  const std::uint64_t down = static_cast<std::uint64_t>(-(delta + 1)) + 1;
  if (down > count) return std::nullopt;
  return count - down;
}

EngineError missing_value(std::string_view code, std::string_view message) {
  return EngineError::new_error(code, std::string(message));
}

}  // namespace

EngineError graph_missing_error() {
  return EngineError::new_error("not_found.engine.graph", "graph does not exist");
}

EngineError graph_edge_endpoint_error() {
  return EngineError::new_error("invalid_argument.engine.graph_edge_endpoint",
                                "graph edge endpoints must exist before an edge can be written");
}

std::expected<BranchRecord, EngineError> resolve_graph_branch(const DataScope& scope) { return resolve_branch(scope); }

// The branch's storage id and the storage space stand beside the key, not inside it.
// GraphMutationMap therefore has to pair the space with the key to tell rows apart.
StorageRowKey graph_storage_row(const BranchRecord& branch, EngineStorageSpace space, RowKey key) {
  return StorageRowKey{std::move(key), branch.storage_branch_id, space};
}

StorageRowKey metadata_storage_row(const DataScope& scope, const BranchRecord& branch, std::string_view graph) {
  return graph_storage_row(branch, EngineStorageSpace::GraphMetadataRows, graph_metadata_row_key(scope.space, graph));
}

StorageRowKey node_storage_row(const DataScope& scope, const BranchRecord& branch, std::string_view graph,
                               std::string_view node_id) {
  return graph_storage_row(branch, EngineStorageSpace::GraphNodeRows,
                           graph_node_row_key(scope.space, graph, node_id));
}

StorageRowKey out_edge_storage_row(const DataScope& scope, const BranchRecord& branch, std::string_view graph,
                                   std::string_view src, std::string_view edge_type, std::string_view dst) {
  return graph_storage_row(branch, EngineStorageSpace::GraphOutEdgeRows,
                           graph_out_edge_row_key(scope.space, graph, src, edge_type, dst));
}

// Takes src and dst in the same order as out_edge_storage_row but swaps them for the key, so a
// prefix scan on a node finds the edges that come in. The edge a -knows-> b has the out key (a,
// knows, b) and the reverse key (b, knows, a).
StorageRowKey reverse_edge_storage_row(const DataScope& scope, const BranchRecord& branch, std::string_view graph,
                                       std::string_view src, std::string_view edge_type, std::string_view dst) {
  return graph_storage_row(branch, EngineStorageSpace::GraphReverseEdgeRows,
                           graph_reverse_edge_row_key(scope.space, graph, dst, edge_type, src));
}

// Expects a live row: callers sort out tombstones first, so an absent value here means damaged
// data and not a missing graph.
std::expected<StoredGraphMetadata, EngineError> decode_graph_metadata_value(std::string_view graph,
                                                                            const EngineRow& row) {
  if (!row.value) {
    return std::unexpected(
        missing_value("data_loss.engine.graph_metadata", "stored graph metadata row is missing a value"));
  }
  return decode_stored_graph_metadata(graph, *row.value);
}

// Gives the row of a graph that can be used, or none. No row, a tombstone and metadata marked as
// deleting all read as none, so a graph whose deletion is under way is already gone for callers.
// The raw row is returned because its commit version and timestamp are needed too; callers that
// want the fields decode it again.
std::expected<std::optional<EngineRow>, EngineError> read_graph_metadata_row(const DataScope& scope,
                                                                             const BranchRecord& branch,
                                                                             std::string_view graph, AsOfPoint at) {
  auto row = read_point_row(scope.database.storage(), metadata_storage_row(scope, branch, graph), at);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->is_tombstone) return std::optional<EngineRow>{};
  // Decoded here just for the deleting mark, which also means that an unreadable metadata row is
  // an error and not an absent graph.
  auto metadata = decode_graph_metadata_value(graph, **row);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  if (metadata->deleting) return std::optional<EngineRow>{};
  return std::move(*row);
}

std::expected<void, EngineError> require_graph(const DataScope& scope, const BranchRecord& branch,
                                               std::string_view graph, AsOfPoint at) {
  auto row = read_graph_metadata_row(scope, branch, graph, at);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(graph_missing_error());
  return {};
}

// Counts by scanning the node and out-edge families. The reverse family is left out, as it would
// count each edge twice. Rows are decoded though only their number is used, so one unreadable row
// fails the recount instead of being counted.
std::expected<GraphRecount, EngineError> recount_graph_rows(const DataScope& scope, const BranchRecord& branch,
                                                            std::string_view graph, AsOfPoint at) {
  GraphRecount recount;
  auto note = [&](const EngineRow& row) {
    // With >= a row at the starting version still replaces the initial point, so its timestamp is
    // taken over. Among rows of one version the last one seen wins.
    if (row.commit_version >= recount.latest.version) {
      recount.latest = StoredCommitPoint{row.commit_version, row.timestamp};
    }
  };
  auto nodes = scan_prefix_pages(scope, branch, EngineStorageSpace::GraphNodeRows,
                                 graph_node_prefix(scope.space, graph), at,
                                 [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
                                   for (const EngineRow& row : rows) {
                                     // Noted before the tombstone check, so a deletion handed over
                                     // by the scan moves the latest commit point even though it
                                     // adds nothing to the count.
                                     note(row);
                                     if (row.is_tombstone) continue;
                                     auto node = decode_graph_node_row(scope, row);
                                     if (!node) return std::unexpected(std::move(node.error()));
                                     recount.nodes = saturating_add(recount.nodes, 1);
                                   }
                                   return {};
                                 });
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto edges = scan_prefix_pages(scope, branch, EngineStorageSpace::GraphOutEdgeRows,
                                 graph_out_edge_prefix(scope.space, graph), at,
                                 [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
                                   for (const EngineRow& row : rows) {
                                     note(row);
                                     if (row.is_tombstone) continue;
                                     auto edge = decode_graph_edge_row(scope, row);
                                     if (!edge) return std::unexpected(std::move(edge.error()));
                                     recount.edges = saturating_add(recount.edges, 1);
                                   }
                                   return {};
                                 });
  if (!edges) return std::unexpected(std::move(edges.error()));
  return recount;
}

// On success both counts and created are filled in, which move_graph_counts depends on. The full
// recount runs just for metadata stored without counts; otherwise this costs one point read.
std::expected<StoredGraphMetadata, EngineError> read_counted_graph_metadata(const DataScope& scope,
                                                                           const BranchRecord& branch,
                                                                           std::string_view graph) {
  auto row = read_graph_metadata_row(scope, branch, graph, AsOfPoint::latest());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(graph_missing_error());
  auto stored = decode_graph_metadata_value(graph, **row);
  if (!stored) return std::unexpected(std::move(stored.error()));

  StoredGraphCounts counts;
  if (stored->counts) {
    counts = *stored->counts;
  } else {
    auto recount = recount_graph_rows(scope, branch, graph, AsOfPoint::latest());
    if (!recount) return std::unexpected(std::move(recount.error()));
    counts = StoredGraphCounts{recount->nodes, recount->edges};
  }
  StoredGraphMetadata counted;
  counted.graph = std::string(graph);
  // Metadata without a creation point falls back to the commit point of its own row. It has to be
  // taken from the row as read now, because rewriting the metadata gives the row a newer version.
  counted.created = stored->created ? *stored->created : StoredCommitPoint{(*row)->commit_version, (*row)->timestamp};
  counted.counts = counts;
  // The deleting mark is not carried over; read_graph_metadata_row has already turned a graph with
  // that mark into a not found error.
  counted.importing = stored->importing;
  return counted;
}

// Needs metadata.counts to be set, as read_counted_graph_metadata leaves it, since it is
// dereferenced without a check. The metadata is changed in place, so a caller may apply further
// deltas to the same object without reading again. With 3 nodes and 5 edges, deltas of -1 and -2
// leave 2 and 3, while a node delta of -4 is an error. The put is only built here; the caller has
// to commit it.
std::expected<RowMutation, EngineError> move_graph_counts(const DataScope& scope, const BranchRecord& branch,
                                                          StoredGraphMetadata& metadata, std::int64_t node_delta,
                                                          std::int64_t edge_delta, std::optional<bool> importing) {
  auto nodes = apply_delta(metadata.counts->nodes, node_delta);
  if (!nodes) return std::unexpected(graph_metadata_counts_error("nodes"));
  auto edges = apply_delta(metadata.counts->edges, edge_delta);
  if (!edges) return std::unexpected(graph_metadata_counts_error("edges"));
  // Assigned after both deltas have passed, so an error leaves the metadata as it was.
  metadata.counts = StoredGraphCounts{*nodes, *edges};
  // No value for importing keeps the present flag; true or false replaces it.
  metadata.importing = importing.value_or(metadata.importing);
  return RowMutation::put(metadata_storage_row(scope, branch, metadata.graph), encode_stored_graph_metadata(metadata));
}

// Starts from the latest committed row and does not see puts that are merely staged. Two calls
// without a commit in between would both start from the same counts, and the second put would lose
// the first delta.
std::expected<RowMutation, EngineError> update_graph_counts(const DataScope& scope, const BranchRecord& branch,
                                                            std::string_view graph, std::int64_t node_delta,
                                                            std::int64_t edge_delta, std::optional<bool> importing) {
  auto metadata = read_counted_graph_metadata(scope, branch, graph);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return move_graph_counts(scope, branch, *metadata, node_delta, edge_delta, importing);
}

// Works out the receipt's counts before the mutations are moved into the commit. bookkeeping_rows
// is the number of counted puts that the caller added for its own upkeep, such as the metadata
// row. A node write with a binding and a type index entry has four puts, of which the node and
// metadata rows are counted; less 1 for bookkeeping, the receipt shows 1 put.
std::expected<WriteReceipt, EngineError> commit_graph_rows(const DataScope& scope, const BranchRecord& branch,
                                                           std::vector<RowMutation> mutations,
                                                           std::uint64_t bookkeeping_rows) {
  std::uint64_t puts = 0;
  std::uint64_t deletes = 0;
  for (const RowMutation& mutation : mutations) {
    if (!counted_space(mutation.row.space)) continue;
    (mutation.kind == RowMutation::Kind::Put ? puts : deletes) += 1;
  }
  // Held at 0 because an unsigned difference would wrap when there are fewer counted puts than
  // bookkeeping rows.
  const std::uint64_t put_count = puts > bookkeeping_rows ? puts - bookkeeping_rows : 0;
  return commit_counted_mutations(scope, branch, std::move(mutations), put_count, deletes);
}

// Returns the head version the coming commit starts from, or none when the cache keeps nothing at
// this branch and generation. A failed read of the head also gives none, so the write goes on
// without snapshot upkeep instead of failing. A branch without a head counts as version 0.
std::optional<std::uint64_t> kept_snapshot_head(const DataScope& scope, const BranchRecord& branch) {
  AnalyticsSnapshotCache& kept = scope.database.analytics_snapshots();
  if (!kept.keeps_head_of(branch.storage_branch_id, branch.generation)) return std::nullopt;
  // Snapshots left behind by commits that wrote no graph row catch up first.
  const std::uint64_t rows_epoch = graph_rows_epoch(scope.database.storage());
  auto head = read_branch_head_version(scope.database.storage(), branch.storage_branch_id);
  if (!head) return std::nullopt;
  kept.follow_head(branch.storage_branch_id, branch.generation, head->value_or(0), rows_epoch);
  return head->value_or(0);
}

// Closes what record_commit opened, and so must run after a failed commit as well. In that case
// head_after and rows_epoch both stay none, which tells the cache that there is no new head to
// move to.
void finish_kept_snapshots(const DataScope& scope, const BranchRecord& branch, std::optional<std::uint64_t> head_before,
                           bool committed) {
  // None means that nothing was recorded for this commit, so there is nothing to close.
  if (!head_before) return;
  std::optional<std::uint64_t> head_after;
  std::optional<std::uint64_t> rows_epoch;
  if (committed) {
    rows_epoch = graph_rows_epoch(scope.database.storage());
    // The new head is read back from storage. If that read fails, head_after stays none although
    // the commit itself stands, and the caller still gets its receipt.
    if (auto head = read_branch_head_version(scope.database.storage(), branch.storage_branch_id)) {
      head_after = head->value_or(0);
    }
  }
  scope.database.analytics_snapshots().finish_commit(branch.storage_branch_id, branch.generation, *head_before,
                                                     head_after, rows_epoch);
}

std::expected<WriteReceipt, EngineError> commit_graph_writes(const DataScope& scope, const BranchRecord& branch,
                                                             std::vector<RowMutation> mutations,
                                                             std::uint64_t bookkeeping_rows, const GraphRowPuts* known_puts) {
  // Analytics snapshots kept at the head this commit starts from follow it
  // to the next head with its row changes beside them; the executor runs one
  // command at a time, so nothing else commits on the branch in between.
  const std::optional<std::uint64_t> head_before = kept_snapshot_head(scope, branch);
  // Recorded before the commit, because the commit takes the mutations by move and leaves nothing
  // to record from.
  if (head_before) {
    AnalyticsSnapshotCache& kept = scope.database.analytics_snapshots();
    // known_puts only replaces the mutations as the cache's source. The rows written are still
    // those in mutations, so the two have to describe the same change.
    if (known_puts != nullptr) {
      kept.record_commit(branch.storage_branch_id, branch.generation, *head_before, *known_puts);
    } else {
      kept.record_commit(branch.storage_branch_id, branch.generation, *head_before, mutations);
    }
  }
  auto receipt = commit_graph_rows(scope, branch, std::move(mutations), bookkeeping_rows);
  // Called before the receipt is looked at by anyone, so no error path can skip it.
  finish_kept_snapshots(scope, branch, head_before, receipt.has_value());
  return receipt;
}

// The order of arguments matters: apart from the two counts, the fields come from the later
// receipt, so the result describes the last commit. The counts stop at their maximum instead of
// wrapping.
WriteReceipt merge_receipts(const WriteReceipt& earlier, const WriteReceipt& later) {
  WriteReceipt merged = later;
  merged.put_count = saturating_add(earlier.put_count, later.put_count);
  merged.delete_count = saturating_add(earlier.delete_count, later.delete_count);
  return merged;
}

// Hands rows to visit in pages of at most `page` rows; the last page may be shorter, and an empty
// range leads to no call at all. A page of 0 acts like 1, since the size is tested after a row is
// added. The vector is reused for the next page, so visit must not hold on to references into it,
// though it may move the rows' contents out.
std::expected<void, EngineError> scan_prefix_pages(
    const DataScope& scope, const BranchRecord& branch, EngineStorageSpace space, const RowKey& prefix,
    AsOfPoint at, const std::function<std::expected<void, EngineError>(std::vector<EngineRow>&)>& visit,
    std::uint64_t page) {
  // One scan from one read point. The page's rows keep their buffers from
  // page to page, so a long family costs no allocation per row.
  std::vector<EngineRow> rows;
  std::size_t filled = 0;
  std::optional<EngineError> failure;
  auto hand_over = [&] {
    // Cuts off rows left from a fuller page. With a page of 3 and 5 rows, the second page fills
    // two slots while the third still holds row 3; without the resize visit would see that row
    // again.
    rows.resize(filled);
    filled = 0;
    if (auto visited = visit(rows); !visited) {
      // The scan's callback can only answer true or false, so the visitor's error is kept aside
      // and false stops the scan.
      failure = std::move(visited.error());
      return false;
    }
    return true;
  };
  auto scanned = visit_range_rows(
      scope.database.storage(), branch.storage_branch_id, space, prefix, key_prefix_successor(prefix), at,
      std::nullopt, [&](const EngineRowView& row) {
        // The vector grows only when all its slots are in use; otherwise a slot from an earlier
        // page is overwritten, and the fields set below must therefore cover the whole row.
        if (filled == rows.size()) rows.emplace_back();
        EngineRow& r = rows[filled++];
        r.key.assign(row.key.begin(), row.key.end());
        if (row.value) {
          if (!r.value) r.value.emplace();
          r.value->assign(row.value->begin(), row.value->end());
        } else {
          // Needed because of the reuse: without it a row with no value would keep the value of
          // whichever row used the slot before.
          r.value.reset();
        }
        r.commit_version = row.commit_version;
        r.timestamp = row.timestamp;
        r.is_tombstone = row.is_tombstone;
        // Goes on while the page has room; once it is full, the answer of visit decides whether
        // the scan continues.
        return filled < page || hand_over();
      });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  // Looked at apart from the scan's own result, as a visitor's error is held in failure and not in
  // scanned.
  if (failure) return std::unexpected(std::move(*failure));
  // Delivers the last, partly filled page. hand_over sets filled back to 0, so a row count that is
  // an exact multiple of the page leaves nothing to deliver here.
  if (filled > 0 && !hand_over()) return std::unexpected(std::move(*failure));
  return {};
}

// Readers and decoders.

std::expected<StoredGraphNode, EngineError> decode_graph_node_row(const DataScope& scope, const EngineRow& row) {
  // Graph and node id come from the key, and both value decoders are given them along with the
  // bytes.
  auto parts = decode_graph_node_row_key(scope.space, row.key);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (!row.value) {
    return std::unexpected(
        missing_value("data_loss.engine.graph_node_record", "stored graph node row is missing a value"));
  }
  // The key's decoder checked both names by the record's own rules.
  if (auto plain = decode_plain_graph_node(parts->graph, parts->node_id, *row.value)) return std::move(*plain);
  // Reached when the value is not in the plain form. That is no error yet: the full decoder
  // settles whether the value can be read and supplies the error if not.
  return decode_stored_graph_node(parts->graph, parts->node_id, *row.value);
}

// Without a writer the short path is off and the value is always read in full.
std::expected<StoredGraphEdge, EngineError> decode_graph_edge_row(const DataScope& scope, const EngineRow& row) {
  return decode_graph_edge_row(scope, row, nullptr);
}

// The writer serves one graph, so the short path is tried only for rows of that graph; others are
// decoded in full, with the same kind of result.
std::expected<StoredGraphEdge, EngineError> decode_graph_edge_row(const DataScope& scope, const EngineRow& row,
                                                                  GraphEdgeValueWriter* writer) {
  auto parts = decode_graph_edge_row_key(scope.space, row.key, RowFamily::GraphOutEdge, kGraphEdgeKeyCode,
                                         kGraphEdgeKeyNotValid);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (!row.value) {
    return std::unexpected(
        missing_value("data_loss.engine.graph_edge_record", "stored graph edge row is missing a value"));
  }
  // A value without properties, byte for byte as the writer writes it for
  // this key and its weight, holds nothing the key does not: its names are
  // the key's (checked by the key's decoder against the same rules) and its
  // weight is finite. Any other value is read in full.
  if (writer != nullptr && parts->graph == writer->graph()) {
    const EdgeKeyParts names{parts->first_node, parts->edge_type, parts->second_node};
    if (const std::optional<double> weight = written_edge_weight(*row.value, parts->graph, names)) {
      // The properties are none by construction, since a value that has them does not match the
      // form checked above.
      return StoredGraphEdge{std::move(parts->graph), std::move(parts->first_node), std::move(parts->edge_type),
                             std::move(parts->second_node), *weight, std::nullopt};
    }
  }
  return decode_stored_graph_edge(parts->graph, parts->first_node, parts->edge_type, parts->second_node, *row.value);
}

// In a reverse key the first node is dst and the second is src, so they are swapped back for the
// decoder. The key (b, knows, a) yields src a and dst b, the same edge as its out row gives, which
// lets collect_incident_edges merge both families.
std::expected<StoredGraphEdge, EngineError> decode_graph_reverse_edge_row(const DataScope& scope,
                                                                          const EngineRow& row) {
  auto parts = decode_graph_edge_row_key(scope.space, row.key, RowFamily::GraphReverseEdge, kGraphReverseEdgeKeyCode,
                                         kGraphReverseEdgeKeyNotValid);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (!row.value) {
    return std::unexpected(
        missing_value("data_loss.engine.graph_edge_record", "stored graph reverse edge row is missing a value"));
  }
  return decode_stored_graph_edge(parts->graph, parts->second_node, parts->edge_type, parts->first_node, *row.value);
}

// Keeps absence and damage apart: no row or a tombstone gives none, while a row that cannot be
// decoded gives an error.
std::expected<std::optional<StoredGraphNode>, EngineError> read_graph_node_row(const DataScope& scope,
                                                                               const BranchRecord& branch,
                                                                               std::string_view graph,
                                                                               std::string_view node_id,
                                                                               AsOfPoint at) {
  auto row = read_point_row(scope.database.storage(), node_storage_row(scope, branch, graph, node_id), at);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->is_tombstone) return std::optional<StoredGraphNode>{};
  auto node = decode_graph_node_row(scope, **row);
  if (!node) return std::unexpected(std::move(node.error()));
  return std::optional<StoredGraphNode>(std::move(*node));
}

// Unlike the node read, this takes no read point and looks at the latest state.
std::expected<std::optional<StoredGraphEdge>, EngineError> read_graph_edge_row(const DataScope& scope,
                                                                               const BranchRecord& branch,
                                                                               std::string_view graph,
                                                                               std::string_view src,
                                                                               std::string_view edge_type,
                                                                               std::string_view dst) {
  auto row = read_point_row(scope.database.storage(), out_edge_storage_row(scope, branch, graph, src, edge_type, dst),
                            AsOfPoint::latest());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->is_tombstone) return std::optional<StoredGraphEdge>{};
  auto edge = decode_graph_edge_row(scope, **row);
  if (!edge) return std::unexpected(std::move(edge.error()));
  return std::optional<StoredGraphEdge>(std::move(*edge));
}

// The version and timestamp are those of the row, not of anything in its value, so they tell when
// this state of the node was committed.
std::expected<GraphNodeEntry, EngineError> read_graph_node_entry(const DataScope& scope, const EngineRow& row) {
  auto node = decode_graph_node_row(scope, row);
  if (!node) return std::unexpected(std::move(node.error()));
  return GraphNodeEntry{std::move(node->graph), std::move(node->node_id), std::move(node->data), row.commit_version,
                        row.timestamp};
}

// Does not filter tombstones, so callers pass live rows: a row without a value fails the call. The
// first error drops the entries gathered so far, and the order of the rows is kept.
std::expected<std::vector<GraphNodeEntry>, EngineError> collect_graph_node_entries(
    const DataScope& scope, const std::vector<EngineRow>& rows) {
  std::vector<GraphNodeEntry> entries;
  for (const EngineRow& row : rows) {
    auto entry = read_graph_node_entry(scope, row);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Takes the edge by value so that its strings and properties can be moved out instead of copied.
GraphEdgeEntry build_graph_edge_entry(StoredGraphEdge edge, const EngineRow& row) {
  return GraphEdgeEntry{std::move(edge.graph), std::move(edge.src),        std::move(edge.edge_type),
                        std::move(edge.dst),   std::move(edge.properties), edge.weight,
                        row.commit_version,    row.timestamp};
}

std::expected<void, EngineError> check_binding_same_branch(std::string_view scope_branch,
                                                           const GraphBindingTarget& target) {
  // A target that names no branch means the node's own branch and passes.
  if (!target.branch || *target.branch == scope_branch) return {};
  return std::unexpected(EngineError::new_error(
      "unsupported.engine.graph_binding_cross_branch",
      "graph relationship binding targets branch `" + *target.branch + "` but the node lives on branch `" +
          std::string(scope_branch) + "`; cross-branch bindings are not supported"));
}

// The mutation map.

void GraphMutationMap::put(StorageRowKey row, storage::Bytes value) {
  // The key is copied out before row is moved into the mutation. The last call for a row wins, so
  // a put after a del of the same row leaves just the put. The branch is not part of the key, so
  // one map must hold rows of a single branch.
  auto key = std::make_pair(row.space, row.key);
  entries_.insert_or_assign(std::move(key), RowMutation::put(std::move(row), std::move(value)));
}

void GraphMutationMap::del(StorageRowKey row) {
  auto key = std::make_pair(row.space, row.key);
  entries_.insert_or_assign(std::move(key), RowMutation::del(std::move(row)));
}

// Leaves the map empty and ready for more, which lets remove_node_with_edges fill the same map
// chunk after chunk.
std::vector<RowMutation> GraphMutationMap::take() {
  std::vector<RowMutation> list;
  list.reserve(entries_.size());
  for (auto& [key, mutation] : entries_) list.push_back(std::move(mutation));
  // The mutations have been moved from, so the entries left behind must not be taken a second
  // time.
  entries_.clear();
  return list;
}

// Row sets.

namespace {

// The target is part of the key, so pointing a node at another target means a different row, and
// the old one has to be deleted explicitly.
StorageRowKey binding_storage_row(const DataScope& scope, const BranchRecord& branch, const GraphBindingTarget& target,
                                  std::string_view graph, std::string_view node_id) {
  return graph_storage_row(branch, EngineStorageSpace::GraphBindingRows,
                           graph_binding_row_key(scope.space, target, graph, node_id));
}

// The object type is part of the key; a changed type leaves the old row in place unless it is
// deleted.
StorageRowKey type_index_storage_row(const DataScope& scope, const BranchRecord& branch, std::string_view graph,
                                     std::string_view object_type, std::string_view node_id) {
  return graph_storage_row(branch, EngineStorageSpace::GraphTypeIndexRows,
                           graph_type_index_row_key(scope.space, graph, object_type, node_id));
}

}  // namespace

// previous must be the node as now stored, or none for a new one: its binding and type are the
// only way to find the companion rows that the new data no longer uses. The deletes are staged
// before the puts because the last entry for a row wins.
void stage_node_write(GraphMutationMap& map, const DataScope& scope, const BranchRecord& branch,
                      std::string_view graph, std::string_view node_id, const std::optional<StoredGraphNode>& previous,
                      const GraphNodeData& data) {
  // Compares the whole binding, not just its target. If only another part changed, the del and the
  // later put fall on the same row and the put stands; in the opposite order the binding row would
  // be lost. A binding that was removed also differs, and gets just the del.
  if (previous && previous->data.binding && data.binding != previous->data.binding) {
    map.del(binding_storage_row(scope, branch, previous->data.binding->target, graph, node_id));
  }
  if (previous && previous->data.object_type && data.object_type != previous->data.object_type) {
    map.del(type_index_storage_row(scope, branch, graph, *previous->data.object_type, node_id));
  }
  if (data.object_type) {
    // Staged even when the type is unchanged, so the index row is written along with the node on
    // each write.
    map.put(type_index_storage_row(scope, branch, graph, *data.object_type, node_id),
            encode_stored_graph_type_index(
                StoredGraphTypeIndex{std::string(graph), *data.object_type, std::string(node_id)}));
  }
  map.put(node_storage_row(scope, branch, graph, node_id),
          encode_stored_graph_node(StoredGraphNode{std::string(graph), std::string(node_id), data}));
  if (data.binding) {
    map.put(binding_storage_row(scope, branch, data.binding->target, graph, node_id),
            encode_stored_graph_binding(graph, node_id, *data.binding));
  }
}

// Works out the companion rows from the node's data, so it needs the stored node and not an edited
// copy. Edges are not touched; remove_node_with_edges deletes those.
void stage_node_delete(GraphMutationMap& map, const DataScope& scope, const BranchRecord& branch,
                       const StoredGraphNode& node) {
  map.del(node_storage_row(scope, branch, node.graph, node.node_id));
  if (node.data.binding) {
    map.del(binding_storage_row(scope, branch, node.data.binding->target, node.graph, node.node_id));
  }
  if (node.data.object_type) {
    map.del(type_index_storage_row(scope, branch, node.graph, *node.data.object_type, node.node_id));
  }
}

void stage_edge_write(GraphMutationMap& map, const DataScope& scope, const BranchRecord& branch,
                      const StoredGraphEdge& edge) {
  storage::Bytes value = encode_stored_graph_edge(edge);
  // Both rows carry the same bytes and differ only in the key. This put copies the value and the
  // next one moves it, so their order cannot be swapped as written.
  map.put(out_edge_storage_row(scope, branch, edge.graph, edge.src, edge.edge_type, edge.dst), value);
  map.put(reverse_edge_storage_row(scope, branch, edge.graph, edge.src, edge.edge_type, edge.dst), std::move(value));
}

// Both rows go together: an edge left in one family would still be found from one of its ends.
// Nothing is read here, so whether the edge exists, and what that means for the counts, is up to
// the caller.
void stage_edge_delete(GraphMutationMap& map, const DataScope& scope, const BranchRecord& branch,
                       std::string_view graph, std::string_view src, std::string_view edge_type,
                       std::string_view dst) {
  map.del(out_edge_storage_row(scope, branch, graph, src, edge_type, dst));
  map.del(reverse_edge_storage_row(scope, branch, graph, src, edge_type, dst));
}

// Joins the edges that leave the node with those that reach it, at the latest state. The result is
// keyed by (src, type, dst), so a loop such as a -knows-> a, which both scans find, is held once.
// Without this its removal would lower the edge count by 2.
std::expected<IncidentEdges, EngineError> collect_incident_edges(const DataScope& scope, const BranchRecord& branch,
                                                                 std::string_view graph, std::string_view node_id) {
  IncidentEdges edges;
  auto insert = [&](StoredGraphEdge edge) {
    // Copies the names for the key before the edge is moved in the next line.
    auto key = std::make_tuple(edge.src, edge.edge_type, edge.dst);
    edges.insert_or_assign(std::move(key), std::move(edge));
  };
  auto outgoing = scan_prefix_pages(scope, branch, EngineStorageSpace::GraphOutEdgeRows,
                                    graph_out_edge_node_prefix(scope.space, graph, node_id), AsOfPoint::latest(),
                                    [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
                                      for (const EngineRow& row : rows) {
                                        if (row.is_tombstone) continue;
                                        auto edge = decode_graph_edge_row(scope, row);
                                        if (!edge) return std::unexpected(std::move(edge.error()));
                                        insert(std::move(*edge));
                                      }
                                      return {};
                                    });
  if (!outgoing) return std::unexpected(std::move(outgoing.error()));
  auto incoming = scan_prefix_pages(scope, branch, EngineStorageSpace::GraphReverseEdgeRows,
                                    graph_reverse_edge_node_prefix(scope.space, graph, node_id), AsOfPoint::latest(),
                                    [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
                                      for (const EngineRow& row : rows) {
                                        if (row.is_tombstone) continue;
                                        auto edge = decode_graph_reverse_edge_row(scope, row);
                                        if (!edge) return std::unexpected(std::move(edge.error()));
                                        insert(std::move(*edge));
                                      }
                                      return {};
                                    });
  if (!incoming) return std::unexpected(std::move(incoming.error()));
  return edges;
}

// Deletes the node and the edges at both its ends, and returns one receipt over all commits made.
// Both paths end with a commit that includes the node, so a success always holds a receipt. When
// chunks are used, an error in a later one leaves the earlier ones committed, and their receipts
// are not returned.
std::expected<std::optional<WriteReceipt>, EngineError> remove_node_with_edges(const DataScope& scope,
                                                                               const BranchRecord& branch,
                                                                               std::string_view graph,
                                                                               const StoredGraphNode& node) {
  auto incident = collect_incident_edges(scope, branch, graph, node.node_id);
  if (!incident) return std::unexpected(std::move(incident.error()));

  std::optional<WriteReceipt> total;
  auto commit = [&](GraphMutationMap& map, std::int64_t node_delta, std::int64_t edge_delta)
      -> std::expected<void, EngineError> {
    // Read anew for each commit, so a chunk starts from the counts that the chunk before it has
    // written.
    auto counts = update_graph_counts(scope, branch, graph, node_delta, edge_delta);
    if (!counts) return std::unexpected(std::move(counts.error()));
    StorageRowKey row = counts->row;
    map.put(std::move(row), std::move(counts->value));
    // The 1 stands for the metadata row just staged, which keeps it out of the receipt's puts.
    auto receipt = commit_graph_writes(scope, branch, map.take(), 1);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    total = total ? merge_receipts(*total, *receipt) : *receipt;
    return {};
  };

  // Everything in one commit when it fits; else the edges first, a chunk at
  // a time, each chunk a valid graph with exact counts.
  const std::size_t edge_rows = incident->size() * 2;
  // An edge takes two rows. The 4 covers the most that can come on top: the node, its binding, its
  // type index entry and the metadata row. Ten edges thus need at most 24 rows.
  if (edge_rows + 4 > kSingleCommitRows) {
    // One row of each chunk is kept for the metadata. Were the chunk 100 rows, this would give 49
    // edges, so 98 edge rows plus 1.
    constexpr std::size_t kEdgesPerChunk = (kGraphCommitChunk - 1) / 2;
    GraphMutationMap map;
    std::int64_t in_chunk = 0;
    for (const auto& [key, edge] : *incident) {
      stage_edge_delete(map, scope, branch, graph, edge.src, edge.edge_type, edge.dst);
      if (static_cast<std::size_t>(++in_chunk) == kEdgesPerChunk) {
        // The commit empties the map through take, so only the counter has to be reset for the
        // next chunk.
        if (auto done = commit(map, 0, -in_chunk); !done) return std::unexpected(std::move(done.error()));
        in_chunk = 0;
      }
    }
    // Commits what is left after the last full chunk, and is skipped when the edges divide evenly,
    // so no commit is spent on a change of nothing.
    if (in_chunk > 0) {
      if (auto done = commit(map, 0, -in_chunk); !done) return std::unexpected(std::move(done.error()));
    }
    // The node goes last. If a chunk fails before this, the node is still there with fewer edges,
    // rather than edges that point to a node already deleted.
    GraphMutationMap last;
    stage_node_delete(last, scope, branch, node);
    if (auto done = commit(last, -1, 0); !done) return std::unexpected(std::move(done.error()));
    return total;
  }

  GraphMutationMap map;
  stage_node_delete(map, scope, branch, node);
  for (const auto& [key, edge] : *incident) {
    stage_edge_delete(map, scope, branch, graph, edge.src, edge.edge_type, edge.dst);
  }
  // The size is capped before the cast so that it stays positive as a signed number and can be
  // negated for the delta.
  const auto removed = static_cast<std::int64_t>(std::min<std::size_t>(incident->size(), INT64_MAX));
  if (auto done = commit(map, -1, -removed); !done) return std::unexpected(std::move(done.error()));
  return total;
}

}  // namespace velmor::engine
