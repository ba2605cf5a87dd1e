#pragma once
// The row side of a compaction: a k-way merge of the sources' cursors in
// internal key order, and the keep-all rewrite that streams the merged rows
// into output tables of a target size, named deterministically from the
// sources and options so that a retried compaction writes the same tables.
//
// Output tables are cut only between physical keys: every version of one
// key stays in one table, so a deeper level remains a sorted run of
// non-overlapping key ranges. A key whose versions alone reach the target
// gets a table of its own, so an output holding several keys stays below
// twice the target. Given the tables of the level below the output level,
// an output is also cut (between keys too) once it spans more than the
// overlap limit of their bytes, so that compacting it further later rewrites
// a bounded part of that level. The keep-all rewrite keeps every row version (tombstones
// too); the row-pruning rewrite drops what its pruner decides. Of two rows
// with the same internal key the one of the earlier source wins.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/errors/table_runtime_error.h"
#include "storage/table/row_cursor.h"
#include "storage/table/row_pruning.h"
#include "storage/table/scan_range.h"
#include "storage/table/table_descriptor.h"
#include "storage/table/table_builder.h"
#include "storage/table/table_source.h"

namespace velmor::storage {

struct CompactionSource {
  // Names the source in the outputs' fingerprint. A compaction's sources
  // carry compaction_source_id; a merge that writes nothing may use any
  // text.
  std::string id;
  TableSourcePtr source;
};

// The fingerprint of one compaction source: its level and position in that
// level, and its table's identity, row count, commit range and key bounds.
std::uint64_t candidate_source_fingerprint(std::uint64_t level, std::uint64_t index, const TableDescriptor& table);
// "s", the source's position in the candidate's source list, "-h", and its
// fingerprint as 16 lower-case hexadecimal digits.
std::string compaction_source_id(std::uint64_t position, std::uint64_t fingerprint);
// A source id is 1 to 128 bytes without a NUL byte: InvalidConfig
// "compaction_source_id" with "must not be empty", "is too large" or "must
// not contain nul bytes", checked in that order.
std::expected<void, TableRuntimeError> check_compaction_source_id(std::string_view id);

// Merge of the sources' cursors; at equal keys the earlier source first.
//
// The cursors play a tournament (a loser tree): each inner node keeps the
// cursor that lost the match there, the root the overall winner. Advancing
// the winner replays only its path to the root, so a row costs about
// log2(sources) key comparisons instead of one per source: a level-0
// compaction merges tens of tables, and the comparisons were most of its
// time.
class SourceMerge {
 public:
  static std::expected<SourceMerge, TableRuntimeError> open(const std::vector<CompactionSource>& sources,
                                                            const std::optional<PhysicalKeyRange>& range);
  // The current row, or nullptr when every cursor is exhausted.
  const KeyedRow* current() const;
  // The current row seen where its cursor holds it, valid until the next
  // advance; false when every cursor is exhausted.
  bool current_view(CursorRow& out) const;
  std::expected<void, TableRuntimeError> advance();

 private:
  // Whether cursor `a` goes before cursor `b`: a smaller key, or the same
  // key and the earlier source. An exhausted cursor goes after every other.
  bool before(std::size_t a, std::size_t b) const;
  // The winner of the subtree at `node` (leaves are `node - count`); the
  // losers are recorded on the way.
  std::size_t play(std::size_t node);
  // Plays the winner's path again after its cursor moved.
  void replay(std::size_t winner);
  // Takes cursor i's current key again after it moved.
  void note_key(std::size_t i);
  std::vector<TableRowCursorPtr> cursors_;
  // Each cursor's current key seen in place; empty once it is exhausted.
  std::vector<BytesView> keys_;
  // [0] the winner, [1, count) the loser of each inner node.
  std::vector<std::size_t> tree_;
};

// FNV-1a over the canonical items of the rewrite parameters: row retention,
// the pruning policy of a pruning rewrite (absent for keep-all: its branch,
// floors, TTL cutoff and minimum retained versions), and the subcompaction
// range.
std::uint64_t rewrite_parameter_fingerprint(std::uint8_t row_retention, const std::optional<PhysicalKeyRange>& range,
                                            const RowPruner* pruning = nullptr);

// One table of the level the outputs will later be compacted into: the
// physical part of its first key and its bytes.
struct OverlapBoundary {
  Bytes first_key;
  std::uint64_t byte_count = 0;
  bool operator==(const OverlapBoundary&) const = default;
};

// The tables of the level below the output level, ascending by first key,
// and how many of their bytes one output may span. An output spanning many
// of them would later be merged with all of them: one compaction of the
// next level would rewrite that many bytes for one input table.
struct OverlapBoundaries {
  std::vector<OverlapBoundary> entries;
  std::uint64_t max_overlap_bytes = 0;  // nonzero
  bool operator==(const OverlapBoundaries&) const = default;
};

// The overlap rule's position in one writer run. `cursor` only moves
// forward; `accumulated` and `counted` are the bytes and the number of
// boundaries held against the output being written: at its start the bytes
// of the table its first key falls into, then those of every table whose
// first key it passes.
struct OverlapTracker {
  const OverlapBoundaries* boundaries = nullptr;
  std::size_t cursor = 0;
  std::uint64_t accumulated = 0;
  std::uint64_t counted = 0;
  // A new output starts: it is held against the table the cursor last
  // passed (the one its first key falls into), if any.
  void restart();
};

// Moves `tracker` past every boundary at or below `key` (the physical key
// of the row about to be written) and tells whether the open output must be
// closed before that row: it passed at least one boundary and the bytes
// held against it exceed `max_overlap_bytes`. Never for a row of the key
// the output ends with (`last_key`), and never when no output is open.
bool overlap_cut(OverlapTracker& tracker, BytesView key, bool output_open, std::optional<BytesView> last_key);

// Opens the stream an output named by the identity is written to while it
// is built. A null stream: that output is built whole in memory instead.
using OutputStreamOpener =
    std::function<std::expected<std::shared_ptr<TableObjectStream>, TableRuntimeError>(const std::string&)>;

struct RewriteWriterOptions {
  TableBuilderOptions builder;
  std::uint64_t target_output_bytes = 64ull << 20;
  std::uint64_t max_output_tables = 1024;
  std::uint8_t data_block_compression = 0;
  OutputStreamOpener open_stream;  // none: every output is built in memory
  // An output is also cut (between keys) once its builder holds this many
  // bytes, so a streamed output larger than memory allows stays bounded.
  std::optional<std::uint64_t> max_held_bytes;
  std::uint64_t stream_chunk_bytes = 256 * 1024;
  // None, or no entry: outputs are cut by size only.
  std::optional<OverlapBoundaries> overlap;
  // Asked every kRewriteStopCheckRows rows read and before each output is
  // opened: true abandons the rewrite where it stands (the database is
  // closing), which then fails with OutputSinkFailed; the caller knows why,
  // and owns the outputs its sink took and the stream left part-written.
  // None: the rewrite runs to its end. Called on the rewrite's thread.
  std::function<bool()> stop;
};

inline constexpr std::uint64_t kRewriteStopCheckRows = 1024;

std::uint64_t compaction_output_fingerprint(const RewriteWriterOptions& options,
                                            const std::vector<CompactionSource>& sources,
                                            std::uint64_t parameter_fingerprint);

// base-<fingerprint, 16 hex>-<ordinal, 8 hex>.
std::string compaction_output_identity(const std::string& base, std::uint64_t fingerprint, std::uint64_t ordinal);

// A value never handed out before, in this process or an earlier one (a
// random start, then a counter), mixed into the fingerprint of each rewrite's
// output names. A rewrite planned again over the same inputs, after a crash
// or a run dropped as stale, must not take over the objects an earlier
// attempt left under the same names: the sweep judges those unreachable and
// may be moving them out just as the new attempt would install them.
std::uint64_t next_rewrite_attempt_salt();

// Rows dropped for one reason: the RowDecision byte of the pruner.
struct PrunedRowCount {
  std::uint64_t count = 0;
  std::uint8_t reason = 0;
  bool operator==(const PrunedRowCount&) const = default;
};

struct CompactionStatistics {
  std::uint64_t input_count = 0;  // sources merged
  std::uint64_t rows_read = 0;
  std::uint64_t rows_written = 0;
  std::uint64_t duplicate_rows = 0;
  std::uint64_t tombstones_written = 0;
  std::uint64_t bytes_written = 0;  // output object bytes
  std::uint64_t output_tables = 0;
  std::uint64_t rows_pruned = 0;
  // Each reason once, in the order it first dropped a row.
  std::vector<PrunedRowCount> drops_by_reason;
  // Outputs closed because they spanned more than the overlap limit of the
  // next level's bytes.
  std::uint64_t overlap_cuts = 0;
  // The most rows any output held pending for one data block.
  std::uint64_t peak_block_rows = 0;
};

// Counts add up (the input count too: each subcompaction merges its own
// cursors), the peak is the larger, and a reason new to `total` is
// appended after the ones it has.
void merge_compaction_statistics(CompactionStatistics& total, const CompactionStatistics& one);

// Receives each finished output; false stops the rewrite (the caller keeps
// its own reason), which then fails with OutputSinkFailed.
using CompactionOutputSink = std::function<bool(TableArtifact)>;

// None when the sources hold no row within the range.
std::expected<std::optional<CompactionStatistics>, TableRuntimeError> run_keep_all_rewrite(
    const std::vector<CompactionSource>& sources, const std::optional<PhysicalKeyRange>& range,
    const RewriteWriterOptions& options, const std::string& identity_base, std::uint64_t fingerprint,
    const CompactionOutputSink& sink);

// The same rewrite with each merged row (after duplicates are dropped, in
// merge order) put to `pruner`: a row it drops is counted, never written.
// None only when the range holds no row at all.
std::expected<std::optional<CompactionStatistics>, TableRuntimeError> run_row_pruning_rewrite(
    const std::vector<CompactionSource>& sources, const std::optional<PhysicalKeyRange>& range,
    const RewriteWriterOptions& options, const std::string& identity_base, std::uint64_t fingerprint,
    const CompactionOutputSink& sink, RowPruner& pruner);

}  // namespace velmor::storage
