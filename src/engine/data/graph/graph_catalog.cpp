// The graph catalog: create, delete, describe and list graphs.

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/control/database.h"
#include "core/saturating.h"
#include "engine/data/graph/analytics/snapshot_loader.h"
#include "engine/data/graph/graph_rows.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/row_key_decoding.h"

namespace velmor::engine {

namespace {

// Appends deletes of every live row under the prefix.
std::expected<void, EngineError> collect_prefix_deletes(const DataScope& scope, const BranchRecord& branch,
                                                        EngineStorageSpace space, const RowKey& prefix,
                                                        std::vector<RowMutation>& deletes) {
  // Reads the latest state page by page and only appends to the caller's vector, so several
  // families can be gathered into one list before anything is committed. An error from the scan
  // goes straight back to the caller.
  return scan_prefix_pages(scope, branch, space, prefix, AsOfPoint::latest(),
                           [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
                             for (EngineRow& row : rows) {
                               // A tombstone marks a row that is already gone. Deleting it again
                               // would add work and inflate the list size that delete_graph uses
                               // to choose between one commit and several.
                               if (row.is_tombstone) continue;
                               deletes.push_back(RowMutation::del(graph_storage_row(branch, space, std::move(row.key))));
                             }
                             return {};
                           });
}

// Every row of the graph but its metadata row: bindings, type index,
// reverse edges, outgoing edges, nodes, ontology, in that order.
std::expected<std::vector<RowMutation>, EngineError> collect_graph_row_deletes(const DataScope& scope,
                                                                               const BranchRecord& branch,
                                                                               std::string_view graph) {
  // The whole list is built before any write. A failure anywhere in this function therefore leaves
  // storage untouched, and the caller can look at the size before it decides how to commit.
  std::vector<RowMutation> deletes;
  // Binding rows start with the bound entity: only a scan of the whole space
  // finds those of one graph.
  auto bindings = scan_prefix_pages(
      scope, branch, EngineStorageSpace::GraphBindingRows, build_row_key(RowFamily::GraphBinding, scope.space),
      AsOfPoint::latest(), [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
        for (EngineRow& row : rows) {
          if (row.is_tombstone) continue;
          // The graph name sits inside the key, so each key in the space is decoded to find its
          // owner. A key that does not decode fails the whole collection instead of being skipped,
          // since a skipped row could be one that belongs to this graph.
          auto parts = decode_graph_binding_row_key(scope.space, row.key);
          if (!parts) return std::unexpected(std::move(parts.error()));
          if (parts->graph != graph) continue;
          // The key is moved out only here, after decoding and comparing are done with it. Rows of
          // other graphs are passed over above and stay unmoved.
          deletes.push_back(
              RowMutation::del(graph_storage_row(branch, EngineStorageSpace::GraphBindingRows, std::move(row.key))));
        }
        return {};
      });
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  // These keys carry the graph name in their prefix, so each family is reached by a scan of its
  // own prefix, without the filtering that bindings need. The array order is the delete order, and
  // so the order in which a staged delete commits its chunks.
  const std::pair<EngineStorageSpace, RowKey> families[] = {
      {EngineStorageSpace::GraphTypeIndexRows, graph_type_index_prefix(scope.space, graph)},
      {EngineStorageSpace::GraphReverseEdgeRows, graph_reverse_edge_prefix(scope.space, graph)},
      {EngineStorageSpace::GraphOutEdgeRows, graph_out_edge_prefix(scope.space, graph)},
      {EngineStorageSpace::GraphNodeRows, graph_node_prefix(scope.space, graph)},
  };
  for (const auto& [space, prefix] : families) {
    if (auto collected = collect_prefix_deletes(scope, branch, space, prefix, deletes); !collected) {
      return std::unexpected(std::move(collected.error()));
    }
  }
  StorageRowKey ontology =
      graph_storage_row(branch, EngineStorageSpace::GraphOntologyRows, graph_ontology_row_key(scope.space, graph));
  // The ontology is a single row at a known key, so a point read replaces a scan. The key is read
  // first and moved into the delete only afterwards.
  auto row = read_point_row(scope.database.storage(), ontology, AsOfPoint::latest());
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row && !(*row)->is_tombstone) deletes.push_back(RowMutation::del(std::move(ontology)));
  return deletes;
}

// Chunks of 2048 deletes, then the metadata row alone. The receipt is the
// last commit's with the deletes of all of them.
std::expected<WriteReceipt, EngineError> commit_graph_row_deletes(const DataScope& scope, const BranchRecord& branch,
                                                                  std::string_view graph,
                                                                  std::vector<RowMutation> deletes) {
  // When rows are spread over several commits, the metadata row must already be marked deleting
  // before this is called. Both callers ensure that: delete_graph commits the mark first, and
  // finish_graph_delete runs only for a graph that carries it.
  std::uint64_t deleted = 0;
  // For example, 5000 deletes with chunks of 2048 give the ranges 0 to 2048, 2048 to 4096 and 4096
  // to 5000, so three commits plus the metadata one. An empty list skips the loop and leaves just
  // the metadata commit.
  for (std::size_t start = 0; start < deletes.size(); start += kGraphCommitChunk) {
    const std::size_t end = std::min(deletes.size(), start + kGraphCommitChunk);
    // The mutations are moved out of the list, which is not read again for this range.
    std::vector<RowMutation> chunk(std::make_move_iterator(deletes.begin() + static_cast<std::ptrdiff_t>(start)),
                                   std::make_move_iterator(deletes.begin() + static_cast<std::ptrdiff_t>(end)));
    auto receipt = commit_graph_writes(scope, branch, std::move(chunk), 0);
    // Chunks committed before a failure stay committed. The metadata row is still there with its
    // deleting mark, so a later create_graph or delete_graph call finds it and resumes.
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    deleted = saturating_add(deleted, receipt->delete_count);
  }
  std::vector<RowMutation> last;
  // The metadata row goes last because it is the only record that a delete is under way. Removed
  // earlier, a failure would leave rows behind with nothing to say that they still need clearing.
  last.push_back(RowMutation::del(metadata_storage_row(scope, branch, graph)));
  auto receipt = commit_graph_writes(scope, branch, std::move(last), 0);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // The receipt describes a delete, so it reports no puts. Its delete count becomes the chunk
  // total plus that of this last commit, while the version and timestamp remain those of the last
  // commit.
  receipt->put_count = 0;
  receipt->delete_count = saturating_add(deleted, receipt->delete_count);
  return receipt;
}

// The metadata row at the latest state, deleting or not; none for no row.
std::expected<std::optional<StoredGraphMetadata>, EngineError> read_any_metadata(const DataScope& scope,
                                                                                 const BranchRecord& branch,
                                                                                 std::string_view graph) {
  auto row = read_point_row(scope.database.storage(), metadata_storage_row(scope, branch, graph), AsOfPoint::latest());
  if (!row) return std::unexpected(std::move(row.error()));
  // A tombstone counts as no row, so a fully deleted graph and one that never existed look the
  // same to the callers.
  if (!*row || (*row)->is_tombstone) return std::optional<StoredGraphMetadata>{};
  auto metadata = decode_graph_metadata_value(graph, **row);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return std::optional<StoredGraphMetadata>(std::move(*metadata));
}

// Resumes a delete by collecting afresh whatever is still live. Rows removed by earlier chunks are
// tombstones by now and drop out, so this can be repeated after each failure until the metadata
// row is gone.
std::expected<WriteReceipt, EngineError> finish_graph_delete(const DataScope& scope, const BranchRecord& branch,
                                                             std::string_view graph) {
  auto deletes = collect_graph_row_deletes(scope, branch, graph);
  if (!deletes) return std::unexpected(std::move(deletes.error()));
  return commit_graph_row_deletes(scope, branch, graph, std::move(*deletes));
}

}  // namespace

// Fails with already_exists if a live graph has the name. A graph still marked deleting does not
// block the name: its leftovers are cleared first, so that the new graph does not inherit old
// nodes or edges.
std::expected<GraphCreation, EngineError> create_graph(const DataScope& scope, std::string_view graph) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto existing = read_any_metadata(scope, *branch, graph);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) {
    if (!(*existing)->deleting) {
      return std::unexpected(EngineError::new_error("already_exists.engine.graph", "graph already exists"));
    }
    // An earlier delete stopped half way: finish it first.
    if (auto finished = finish_graph_delete(scope, *branch, graph); !finished) {
      return std::unexpected(std::move(finished.error()));
    }
  }
  StoredGraphMetadata metadata;
  metadata.graph = std::string(graph);
  // Explicit zeros differ from absent counts: with them get_graph_meta answers from the metadata
  // row, while absent counts make it recount the graph's rows.
  metadata.counts = StoredGraphCounts{0, 0};
  std::vector<RowMutation> writes;
  writes.push_back(RowMutation::put(metadata_storage_row(scope, *branch, graph), encode_stored_graph_metadata(metadata)));
  auto receipt = commit_graph_writes(scope, *branch, std::move(writes), 0);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // Runs only once the metadata commit has succeeded, so no snapshot is kept for a graph that was
  // not created.
  keep_new_graph_snapshot(scope, *branch, graph);
  // Created and updated are the same point, that of the commit just made, which is known only from
  // its receipt.
  GraphInfo info{std::string(graph), 0, 0, receipt->version, receipt->timestamp, receipt->version, receipt->timestamp,
                 false};
  return GraphCreation{std::move(info), *receipt};
}

// Takes one of three routes: finish a delete already begun, remove everything in a single commit,
// or mark the graph and remove it in stages. Without force, a graph that has live nodes is refused
// before anything is written.
std::expected<GraphDeletion, EngineError> delete_graph(const DataScope& scope, std::string_view graph, bool force) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto existing = read_any_metadata(scope, *branch, graph);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // Deleting an absent graph is not an error: the result says false and carries no receipt.
  if (!*existing) return GraphDeletion{std::nullopt, std::string(graph), false};
  // Force is not consulted here. The graph was already accepted for deletion when the mark was
  // written, so the remaining nodes must not stop the rest of the work.
  if ((*existing)->deleting) {
    auto receipt = finish_graph_delete(scope, *branch, graph);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    return GraphDeletion{*receipt, std::string(graph), true};
  }
  if (!force) {
    bool has_nodes = false;
    auto scanned = scan_prefix_pages(scope, *branch, EngineStorageSpace::GraphNodeRows,
                                     graph_node_prefix(scope.space, graph), AsOfPoint::latest(),
                                     [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
                                       // Carries the answer over from page to page. Tombstones do
                                       // not count, so a graph whose nodes were all deleted passes
                                       // as empty. Once a live node is found, later pages are no
                                       // longer searched, though the scan still runs through them.
                                       has_nodes = has_nodes || std::any_of(rows.begin(), rows.end(), [](const EngineRow& row) {
                                                     return !row.is_tombstone;
                                                   });
                                       return {};
                                     });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    if (has_nodes) {
      return std::unexpected(EngineError::new_error(
          "failed_precondition.engine.graph_not_empty",
          "graph `" + std::string(graph) + "` contains visible data; retry with force=true to delete it"));
    }
  }
  auto deletes = collect_graph_row_deletes(scope, *branch, graph);
  if (!deletes) return std::unexpected(std::move(deletes.error()));
  // The comparison is strict because the metadata delete takes one place in the same commit. With
  // a chunk of 2048, 2047 row deletes plus the metadata row just fit, while 2048 row deletes go
  // the staged way.
  if (deletes->size() < kGraphCommitChunk) {
    std::vector<RowMutation> writes;
    writes.reserve(deletes->size() + 1);
    // Everything goes in one commit, so no deleting mark is needed and the metadata row's place in
    // the list does not carry the meaning it has in the staged route.
    writes.push_back(RowMutation::del(metadata_storage_row(scope, *branch, graph)));
    for (RowMutation& mutation : *deletes) writes.push_back(std::move(mutation));
    auto receipt = commit_graph_writes(scope, *branch, std::move(writes), 0);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    return GraphDeletion{*receipt, std::string(graph), true};
  }
  // Too many rows for one commit: mark the graph deleting (every reader then
  // sees it absent), then remove its rows commit by commit.
  StoredGraphMetadata marked = std::move(**existing);
  // Only the flag changes; the other metadata fields are written back as they were read.
  marked.deleting = true;
  std::vector<RowMutation> mark;
  mark.push_back(RowMutation::put(metadata_storage_row(scope, *branch, graph), encode_stored_graph_metadata(marked)));
  // The mark must be committed before the first chunk. If this commit fails, no row has been
  // removed and the graph remains as it was.
  if (auto marked_commit = commit_graph_writes(scope, *branch, std::move(mark), 0); !marked_commit) {
    return std::unexpected(std::move(marked_commit.error()));
  }
  auto receipt = commit_graph_row_deletes(scope, *branch, graph, std::move(*deletes));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return GraphDeletion{*receipt, std::string(graph), true};
}

std::expected<std::optional<GraphInfo>, EngineError> get_graph_meta(const DataScope& scope, std::string_view graph,
                                                                    AsOfPoint at) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto row = read_graph_metadata_row(scope, *branch, graph, at);
  if (!row) return std::unexpected(std::move(row.error()));
  // No metadata row visible at the requested point yields an empty optional, not an error.
  if (!*row) return std::optional<GraphInfo>{};
  auto name = decode_graph_metadata_row_key(scope.space, (*row)->key);
  if (!name) return std::unexpected(std::move(name.error()));
  auto metadata = decode_graph_metadata_value(graph, **row);
  if (!metadata) return std::unexpected(std::move(metadata.error()));

  GraphInfo info;
  info.graph = std::move(*name);
  // Starts from the commit that wrote the metadata row. When the counts are stored, this is what
  // is reported as the last update.
  StoredCommitPoint updated{(*row)->commit_version, (*row)->timestamp};
  if (metadata->counts) {
    info.node_count = metadata->counts->nodes;
    info.edge_count = metadata->counts->edges;
  } else {
    // Without stored counts the rows are counted at the same point in time as the metadata read,
    // so the two describe the same state.
    auto recount = recount_graph_rows(scope, *branch, graph, at);
    if (!recount) return std::unexpected(std::move(recount.error()));
    info.node_count = recount->nodes;
    info.edge_count = recount->edges;
    // The later of the two points wins. With the metadata row at version 7, a recount whose latest
    // is 9 gives 9, and one whose latest is 5 keeps 7. On a tie the recount's point is taken,
    // timestamp included.
    if (recount->latest.version >= updated.version) updated = recount->latest;
  }
  // Metadata without a recorded creation point falls back to the commit of the row itself. This is
  // taken from the row, not from the updated point, which the recount may have moved forward.
  const StoredCommitPoint created = metadata->created.value_or(StoredCommitPoint{(*row)->commit_version, (*row)->timestamp});
  info.created_version = created.version;
  info.created_timestamp = created.timestamp;
  info.updated_version = updated.version;
  info.updated_timestamp = updated.timestamp;
  info.import_pending = metadata->importing;
  return std::optional<GraphInfo>(std::move(info));
}

// Returns names in ascending order, starting strictly after the cursor. Each call scans the
// metadata of the whole space and cuts the page out afterwards, so the limit bounds the result and
// not the reading.
std::expected<GraphNamePage, EngineError> list_graphs(const DataScope& scope, std::optional<std::string_view> cursor,
                                                      std::uint64_t limit, AsOfPoint at) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  // A zero limit returns an empty page with no cursor. It also keeps the page cut below from
  // calling back() on an emptied vector.
  if (limit == 0) return GraphNamePage{};
  std::vector<std::string> names;
  auto scanned = scan_prefix_pages(
      scope, *branch, EngineStorageSpace::GraphMetadataRows, build_row_key(RowFamily::GraphMetadata, scope.space), at,
      [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
        for (const EngineRow& row : rows) {
          if (row.is_tombstone) continue;
          auto name = decode_graph_metadata_row_key(scope.space, row.key);
          if (!name) return std::unexpected(std::move(name.error()));
          // The value is decoded for its deleting flag, so a graph part way through a staged
          // delete is left out. One undecodable row fails the whole listing.
          auto metadata = decode_graph_metadata_value(*name, row);
          if (!metadata) return std::unexpected(std::move(metadata.error()));
          if (metadata->deleting) continue;
          // The cursor is exclusive: the name equal to it was the last one on the previous page.
          // It need not name a graph that still exists, since it is only compared.
          if (cursor && !(*cursor < std::string_view(*name))) continue;
          names.push_back(std::move(*name));
        }
        return {};
      });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  // Sorting uses the same string order as the cursor comparison above. If the two differed, paging
  // could skip or repeat names.
  std::sort(names.begin(), names.end());
  GraphNamePage page;
  // With graphs a, b, c and d and a limit of 2, the first page is a and b with cursor b. The call
  // with that cursor finds c and d, which is not more than the limit, so it has no next cursor and
  // has_more keeps its default.
  if (names.size() > limit) {
    names.resize(static_cast<std::size_t>(limit));
    page.next_cursor = names.back();
    page.has_more = true;
  }
  page.names = std::move(names);
  return page;
}

}  // namespace velmor::engine
