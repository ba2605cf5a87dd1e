#pragma once
// The engine's kv service: binary keys with binary values in one product
// space of one branch.
//
// Every operation takes a DataScope the executor has already resolved, looks
// its branch up again (resolve_branch), and returns its whole result or one
// EngineError; none returns part of a list. Writes read what they need at the
// branch head, build every row change in memory and commit them in one
// commit, or commit nothing when there is nothing to change. A first write
// into a space registers the space in that same commit, ahead of the kv rows.
// Reads skip deletion markers everywhere except in the history. The "_as_of"
// forms read the branch as of a commit timestamp (the newest commit at or
// before it); kv reads never address a commit version.
//
// Keys arrive already checked by the kv key rule (non-empty); the operations
// do not check them again. The service keeps no state between calls and takes
// no locks: the executor serialises commands.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/function_ref.h"
#include "engine/codec/branch_record.h"
#include "engine/error/engine_error.h"
#include "engine/control/scopes.h"
#include "engine/data/kv/kv_records.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/storage_access.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

// Writes.

// Writes one pair; every put is a new version, even of an equal value.
std::expected<KvPutResult, EngineError> kv_put(const DataScope& scope, storage::BytesView key, storage::Bytes value);
// Deletes one key; commits nothing when the key has no live value.
std::expected<KvDeleteResult, EngineError> kv_delete(const DataScope& scope, storage::BytesView key);
// All entries in one commit; "invalid_argument.engine.kv_batch" when empty,
// "invalid_argument.engine.kv_batch_duplicate_key" when two keys are equal.
std::expected<KvBatchPutResult, EngineError> kv_batch_put(const DataScope& scope, std::vector<KvEntry> entries);
// Every live key deleted in one commit, none when no key is live; errors as
// kv_batch_put.
std::expected<KvBatchDeleteResult, EngineError> kv_batch_delete(const DataScope& scope,
                                                                std::vector<storage::Bytes> keys);

// All entries in one commit without reading the head: for a writer whose
// answer needs no created or updated flag (a file import). Entries too large
// together for one commit go in parts (commit_in_fitting_parts), the receipt
// being the last part's. The caller has refused empty and repeated keys; the
// receipt counts the puts of its commit. Each key and value is copied once,
// into its row.
std::expected<CommitReceipt, EngineError> kv_batch_put_unread(const DataScope& scope,
                                                              std::span<const KvEntryView> entries);
// Batches of `entries` one after another, batch b the entries from
// ends[b - 1] (0 for the first) to ends[b], each as kv_batch_put_unread
// would commit it (one commit per batch, its own version), handed to storage
// together so that it may install their rows at once (see
// commit_batches_in_bulk); storage reads the keys and values as fields of the
// entries. Stops at the first batch that fails: the ones before it stay
// written. The caller has refused empty batches and keys repeated within one
// batch. When `values_keeper` is set, every value lies in memory it holds
// (`values_kept_bytes` of it), which an in-memory table may keep and point
// into instead of copying the values.
std::expected<void, EngineError> kv_bulk_put(const DataScope& scope, std::span<const KvEntryView> entries,
                                             std::span<const std::size_t> ends,
                                             std::shared_ptr<const void> values_keeper = nullptr,
                                             std::uint64_t values_kept_bytes = 0);

// The row key of `key` in the scope's space, added to `seen`; "KV batch
// contains duplicate keys" when `seen` already holds it.
std::expected<RowKey, EngineError> check_kv_batch_unique_keys(const DataScope& scope, storage::BytesView key,
                                                              KvDuplicateSet& seen);
// Commits the mutations as one commit on the branch, behind the catalog rows
// of a space written for the first time, expecting the branch's generation.
// The receipt counts the given mutations only. An empty list is "KV batch
// must contain at least one mutation" and touches nothing.
std::expected<CommitReceipt, EngineError> commit_kv_mutations(const DataScope& scope, const BranchRecord& branch,
                                                              std::vector<RowMutation> mutations);

// Point reads.

std::expected<std::optional<KvReadValue>, EngineError> kv_get(const DataScope& scope, storage::BytesView key);
std::expected<std::optional<KvReadValue>, EngineError> kv_get_as_of(const DataScope& scope, storage::BytesView key,
                                                                    std::uint64_t as_of);
std::expected<bool, EngineError> kv_exists(const DataScope& scope, storage::BytesView key);
// One answer per key, in key order, at the head; repeated keys are answered
// at each of their positions.
std::expected<std::vector<std::optional<KvReadValue>>, EngineError> kv_batch_get(
    const DataScope& scope, const std::vector<storage::Bytes>& keys);
std::expected<std::vector<bool>, EngineError> kv_batch_exists(const DataScope& scope,
                                                              const std::vector<storage::Bytes>& keys);

// Lists, scans, counts and samples. Every list is in key order.

// Every live key that starts with the prefix (every live key without one).
std::expected<std::vector<storage::Bytes>, EngineError> kv_list(const DataScope& scope,
                                                                std::optional<storage::BytesView> prefix);
std::expected<std::vector<storage::Bytes>, EngineError> kv_list_as_of(const DataScope& scope,
                                                                      std::optional<storage::BytesView> prefix,
                                                                      std::uint64_t as_of);

// One page of at most `limit` keys after the (exclusive) cursor. The largest
// u64 stands for no limit; a limit of 0 is an empty last page without any
// read.
std::expected<KvKeyPage, EngineError> kv_list_page(const DataScope& scope, std::optional<storage::BytesView> prefix,
                                                   std::optional<storage::BytesView> cursor, std::uint64_t limit);
std::expected<KvKeyPage, EngineError> kv_list_page_as_of(const DataScope& scope,
                                                         std::optional<storage::BytesView> prefix,
                                                         std::optional<storage::BytesView> cursor,
                                                         std::uint64_t limit, std::uint64_t as_of);
// At most `count` live keys under the prefix after the cursor.
std::expected<std::vector<storage::Bytes>, EngineError> kv_list_page_rows(const DataScope& scope,
                                                                          std::optional<storage::BytesView> prefix,
                                                                          std::optional<storage::BytesView> cursor,
                                                                          std::uint64_t count, AsOfPoint at);

// Live rows from `start` (inclusive, else the first key of the space) to the
// end of the space, at most `limit` of them, at the head.
std::expected<std::vector<KvRow>, EngineError> kv_scan(const DataScope& scope,
                                                       std::optional<storage::BytesView> start,
                                                       std::optional<std::uint64_t> limit);
// The same with an exclusive end key.
std::expected<std::vector<KvRow>, EngineError> kv_scan_rows(const DataScope& scope,
                                                            std::optional<storage::BytesView> start,
                                                            std::optional<storage::BytesView> end,
                                                            std::optional<std::uint64_t> limit);

// One live pair of a scan, viewing the rows of the page being handed over.
struct KvRowView {
  storage::BytesView key;
  storage::BytesView value;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
};
// The live pairs of kv_scan_rows, handed over page by page in key order
// without a copy of their keys or values; the views last until `visit`
// returns. Every page but the last holds kKvScanPageRows pairs. `visit`
// answers whether the scan goes on. The number of pairs visited.
inline constexpr std::size_t kKvScanPageRows = 4096;
std::expected<std::uint64_t, EngineError> kv_scan_visit(const DataScope& scope,
                                                        std::optional<storage::BytesView> start,
                                                        std::optional<storage::BytesView> end, std::uint64_t limit,
                                                        FunctionRef<bool(std::span<const KvRowView>)> visit);

// Live keys under the prefix; keys and values are not decoded.
std::expected<std::uint64_t, EngineError> kv_count(const DataScope& scope, std::optional<storage::BytesView> prefix);
std::expected<std::uint64_t, EngineError> kv_count_as_of(const DataScope& scope,
                                                         std::optional<storage::BytesView> prefix,
                                                         std::uint64_t as_of);
std::expected<std::uint64_t, EngineError> kv_count_rows(const DataScope& scope,
                                                        std::optional<storage::BytesView> prefix, AsOfPoint at);

// `count` live pairs spread evenly over those under the prefix, always
// starting with the first (all of them when count reaches the total), at the
// head.
std::expected<KvSample, EngineError> kv_sample(const DataScope& scope, std::optional<storage::BytesView> prefix,
                                               std::uint64_t count);

// History.

// Every retained version of the key, newest first, deletions included as
// tombstones; none when storage retains no version of it.
std::expected<std::optional<std::vector<KvHistoryEntry>>, EngineError> kv_history(const DataScope& scope,
                                                                                  storage::BytesView key);

}  // namespace velmor::engine
