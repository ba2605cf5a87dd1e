#include "storage/keys/byte_order.h"
#include "core/hash_mix.h"
#include "core/saturating.h"
#include "storage/table/compaction/compaction_merge.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include "storage/base/hex_text.h"
#include "storage/base/page_mapped_allocator.h"
#include "storage/format/field_checks.h"
#include "storage/keys/internal_key.h"

namespace velmor::storage {
namespace {


struct Fnv {
  std::uint64_t h = kFnv64Offset;
  void raw(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= static_cast<std::uint8_t>(v >> (8 * i));
      h *= kFnv64Prime;
    }
  }
  void bytes(BytesView b) {
    raw(b.size());
    for (std::uint8_t c : b) {
      h ^= c;
      h *= kFnv64Prime;
    }
  }
  void integer(std::uint64_t v) {
    raw(8);
    raw(v);
  }
  void bound(const ScanBound& b) {
    switch (b.kind) {
      case ScanBound::Kind::Unbounded: integer(0); return;
      case ScanBound::Kind::Included: integer(1); break;
      case ScanBound::Kind::Excluded: integer(2); break;
    }
    bytes(b.key);
  }
};

}  // namespace

std::expected<SourceMerge, TableRuntimeError> SourceMerge::open(const std::vector<CompactionSource>& sources,
                                                                const std::optional<PhysicalKeyRange>& range) {
  SourceMerge merge;
  for (const CompactionSource& s : sources) {
    std::optional<ScanRange> scan;
    if (range) scan = ScanRange(*range);
    TableRowCursorPtr cursor = s.source->open_pass_cursor(scan);
    if (auto ok = cursor->rewind(); !ok) return std::unexpected(ok.error());
    merge.cursors_.push_back(std::move(cursor));
    merge.keys_.emplace_back();
    merge.note_key(merge.cursors_.size() - 1);
  }
  if (!merge.cursors_.empty()) {
    merge.tree_.assign(merge.cursors_.size(), 0);
    merge.tree_[0] = merge.play(1);
  }
  return merge;
}

void SourceMerge::note_key(std::size_t i) { keys_[i] = cursors_[i]->current_key().value_or(BytesView()); }

bool SourceMerge::before(std::size_t a, std::size_t b) const {
  // An InternalKey is never empty: an empty view marks an exhausted cursor.
  const BytesView ka = keys_[a];
  const BytesView kb = keys_[b];
  if (ka.empty() || kb.empty()) return kb.empty() && (!ka.empty() || a < b);
  const int order = compare_bytes(ka, kb);
  return order < 0 || (order == 0 && a < b);
}

std::size_t SourceMerge::play(std::size_t node) {
  const std::size_t count = cursors_.size();
  if (node >= count) return node - count;
  const std::size_t left = play(2 * node);
  const std::size_t right = play(2 * node + 1);
  const bool left_wins = before(left, right);
  tree_[node] = left_wins ? right : left;
  return left_wins ? left : right;
}

void SourceMerge::replay(std::size_t winner) {
  for (std::size_t node = (winner + cursors_.size()) / 2; node >= 1; node /= 2) {
    if (before(tree_[node], winner)) std::swap(tree_[node], winner);
  }
  tree_[0] = winner;
}

const KeyedRow* SourceMerge::current() const {
  return tree_.empty() ? nullptr : cursors_[tree_[0]]->row();
}

bool SourceMerge::current_view(CursorRow& out) const {
  return !tree_.empty() && !keys_[tree_[0]].empty() && cursors_[tree_[0]]->current(out);
}

std::expected<void, TableRuntimeError> SourceMerge::advance() {
  if (tree_.empty() || keys_[tree_[0]].empty()) return {};
  const std::size_t winner = tree_[0];
  auto ok = cursors_[winner]->advance();
  note_key(winner);
  if (!ok) return ok;
  replay(winner);
  return {};
}

std::uint64_t rewrite_parameter_fingerprint(std::uint8_t row_retention, const std::optional<PhysicalKeyRange>& range,
                                            const RowPruner* pruning) {
  Fnv f;
  f.integer(row_retention);
  if (pruning == nullptr || row_retention == 0) {
    f.integer(0);
  } else {
    auto optional = [&f](const std::optional<std::uint64_t>& v) {
      f.integer(v ? 1 : 0);
      if (v) f.integer(*v);
    };
    f.integer(1);
    f.bytes(BytesView(pruning->branch_id.bytes().data(), pruning->branch_id.bytes().size()));
    f.integer(pruning->retained_floor);
    optional(pruning->retained_timestamp_floor);
    optional(pruning->ttl_cutoff);
    optional(pruning->min_retained_versions);
  }
  if (!range) {
    f.integer(0);
  } else {
    f.integer(1);
    f.integer(3);
    f.bytes(range->prefix);
    f.bound(range->lower);
    f.bound(range->upper);
  }
  return f.h;
}

std::uint64_t candidate_source_fingerprint(std::uint64_t level, std::uint64_t index, const TableDescriptor& table) {
  Fnv f;
  f.integer(level);
  f.integer(index);
  f.bytes(table.identity);
  f.integer(table.row_count);
  f.integer(table.commit_min);
  f.integer(table.commit_max);
  f.bytes(table.first_key.value_or(Bytes{}));
  f.bytes(table.last_key.value_or(Bytes{}));
  return f.h;
}

std::string compaction_source_id(std::uint64_t position, std::uint64_t fingerprint) {
  std::string id = "s" + std::to_string(position) + "-h";
  append_hex_fixed(id, fingerprint, 16);
  return id;
}

std::expected<void, TableRuntimeError> check_compaction_source_id(std::string_view id) {
  const auto refused = [](StaticText reason) {
    return std::unexpected(TableRuntimeError{TableRuntimeError::InvalidConfig{"compaction_source_id", reason}});
  };
  if (id.empty()) return refused("must not be empty");
  if (id.size() > 128) return refused("is too large");
  if (id.find('\0') != std::string_view::npos) return refused("must not contain nul bytes");
  return {};
}

std::uint64_t compaction_output_fingerprint(const RewriteWriterOptions& options,
                                            const std::vector<CompactionSource>& sources,
                                            std::uint64_t parameter_fingerprint) {
  Fnv f;
  f.integer(sources.size());
  for (const CompactionSource& s : sources) f.bytes(view_of(s.id));
  f.integer(options.target_output_bytes);
  f.integer(options.max_output_tables);
  f.integer(options.builder.target_data_block_size);
  f.integer(options.builder.rows_per_block);
  f.integer(options.data_block_compression);
  f.integer(options.builder.filter_bits_per_key ? 1 : 0);
  f.integer(options.builder.filter_bits_per_key.value_or(0));
  // The boundaries decide where outputs are cut, so they enter the names.
  const bool cuts_by_overlap = options.overlap && !options.overlap->entries.empty();
  f.integer(cuts_by_overlap ? 1 : 0);
  if (cuts_by_overlap) {
    f.integer(options.overlap->max_overlap_bytes);
    f.integer(options.overlap->entries.size());
    for (const OverlapBoundary& e : options.overlap->entries) {
      f.bytes(e.first_key);
      f.integer(e.byte_count);
    }
  }
  f.integer(parameter_fingerprint);
  return f.h;
}

std::string compaction_output_identity(const std::string& base, std::uint64_t fingerprint, std::uint64_t ordinal) {
  char tail[64];
  std::snprintf(tail, sizeof tail, "-%016llx-%08llx", static_cast<unsigned long long>(fingerprint),
                static_cast<unsigned long long>(ordinal));
  return base + tail;
}

std::uint64_t next_rewrite_attempt_salt() {
  static std::atomic<std::uint64_t> next = [] {
    std::uint64_t start = 0;
    if (::getrandom(&start, sizeof start, 0) != static_cast<ssize_t>(sizeof start)) {
      start = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    }
    return start;
  }();
  // splitmix64: consecutive counters give unrelated salts.
  std::uint64_t z = next.fetch_add(0x9e3779b97f4a7c15ull, std::memory_order_relaxed) + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void OverlapTracker::restart() {
  counted = 0;
  accumulated = cursor == 0 ? 0 : boundaries->entries[cursor - 1].byte_count;
}

bool overlap_cut(OverlapTracker& tracker, BytesView key, bool output_open, std::optional<BytesView> last_key) {
  const std::vector<OverlapBoundary>& entries = tracker.boundaries->entries;
  for (; tracker.cursor < entries.size() && compare_bytes(entries[tracker.cursor].first_key, key) <= 0;
       ++tracker.cursor) {
    if (output_open) {
      tracker.accumulated = saturating_add(tracker.accumulated, entries[tracker.cursor].byte_count);
      tracker.counted = saturating_add(tracker.counted, 1);
    }
  }
  if (!output_open) {
    tracker.restart();
    return false;
  }
  // Versions of one key are never split between outputs.
  if (last_key && bytes_equal(*last_key, key)) return false;
  return tracker.counted != 0 && tracker.accumulated > tracker.boundaries->max_overlap_bytes;
}

void merge_compaction_statistics(CompactionStatistics& total, const CompactionStatistics& one) {
  total.input_count = saturating_add(total.input_count, one.input_count);
  total.rows_read = saturating_add(total.rows_read, one.rows_read);
  total.rows_written = saturating_add(total.rows_written, one.rows_written);
  total.duplicate_rows = saturating_add(total.duplicate_rows, one.duplicate_rows);
  total.tombstones_written = saturating_add(total.tombstones_written, one.tombstones_written);
  total.bytes_written = saturating_add(total.bytes_written, one.bytes_written);
  total.output_tables = saturating_add(total.output_tables, one.output_tables);
  total.rows_pruned = saturating_add(total.rows_pruned, one.rows_pruned);
  for (const PrunedRowCount& d : one.drops_by_reason) {
    auto same = std::find_if(total.drops_by_reason.begin(), total.drops_by_reason.end(),
                             [&](const PrunedRowCount& t) { return t.reason == d.reason; });
    if (same == total.drops_by_reason.end()) {
      total.drops_by_reason.push_back(d);
    } else {
      same->count = saturating_add(same->count, d.count);
    }
  }
  total.overlap_cuts = saturating_add(total.overlap_cuts, one.overlap_cuts);
  total.peak_block_rows = std::max(total.peak_block_rows, one.peak_block_rows);
}

namespace {

// The rows a rewrite has taken from the merge and not yet handed to a
// builder: their keys and values copied back to back into one buffer, which
// keeps its memory from row to row (a rewrite takes millions of rows, and a
// buffer of their own for each was most of what it allocated). Rows leave
// from the front, in the order they came.
class HeldRows {
 public:
  HeldRows() = default;
  HeldRows(const HeldRows&) = delete;
  HeldRows& operator=(const HeldRows&) = delete;
  ~HeldRows() {
    if (data_ != nullptr) alloc_.deallocate(data_, capacity_);
  }
  void push(const CursorRow& row) {
    if (first_ == rows_.size()) clear();
    const std::size_t k = row.internal_key.size();
    const std::size_t v = row.value.size();
    reserve(size_ + k + v);
    rows_.push_back(Held{size_, k, v, row.commit_version, row.timestamp, row.expiry, row.tombstone});
    std::memcpy(data_ + size_, row.internal_key.data(), k);
    if (v != 0) std::memcpy(data_ + size_ + k, row.value.data(), v);
    size_ += k + v;
  }
  std::size_t size() const { return rows_.size() - first_; }
  bool empty() const { return size() == 0; }
  // Row i from the front, valid until the next push or drop_front.
  CursorRow at(std::size_t i) const {
    const Held& h = rows_[first_ + i];
    const std::uint8_t* p = data_ + h.at;
    return CursorRow{BytesView(p, h.key_len), BytesView(p + h.key_len, h.value_len), h.commit_version, h.timestamp,
                     h.expiry, h.tombstone};
  }
  // Lets the first n rows go.
  void drop_front(std::size_t n) {
    first_ += n;
    if (first_ == rows_.size()) {
      clear();
      return;
    }
    // The rows let go stay in front until they are most of the buffer: then
    // the few rows held are moved down over them.
    const std::size_t dead = rows_[first_].at;
    if (dead < (std::size_t{64} << 10) || dead < size_ - dead) return;
    std::memmove(data_, data_ + dead, size_ - dead);
    size_ -= dead;
    rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
    for (Held& h : rows_) h.at -= dead;
  }

 private:
  struct Held {
    std::size_t at = 0;  // the key's offset; the value follows it
    std::size_t key_len = 0;
    std::size_t value_len = 0;
    std::uint64_t commit_version = 0;
    std::uint64_t timestamp = 0;
    std::uint64_t expiry = 0;
    bool tombstone = false;
  };
  void clear() {
    size_ = 0;
    rows_.clear();
    first_ = 0;
  }
  // Grown by doubling and copied with memcpy: a vector with this allocator
  // would construct its bytes one at a time.
  void reserve(std::size_t bytes) {
    if (bytes <= capacity_) return;
    const std::size_t capacity = std::max({bytes, capacity_ * 2, std::size_t{4096}});
    std::uint8_t* grown = alloc_.allocate(capacity);
    if (size_ != 0) std::memcpy(grown, data_, size_);
    if (data_ != nullptr) alloc_.deallocate(data_, capacity_);
    data_ = grown;
    capacity_ = capacity;
  }
  // A key's versions held back can fill MiBs (see PageMappedAllocator).
  PageMappedAllocator<std::uint8_t> alloc_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::vector<Held> rows_;
  std::size_t first_ = 0;
};

// The rewrite of both forms; `pruner` null keeps every row.
std::expected<std::optional<CompactionStatistics>, TableRuntimeError> run_rewrite(
    const std::vector<CompactionSource>& sources, const std::optional<PhysicalKeyRange>& range,
    const RewriteWriterOptions& options, const std::string& identity_base, std::uint64_t fingerprint,
    const CompactionOutputSink& sink, RowPruner* pruner) {
  if (options.target_output_bytes == 0) return std::unexpected(TableRuntimeError::InvalidConfig{"target_output_bytes", "must be nonzero"});
  if (options.max_output_tables == 0) return std::unexpected(TableRuntimeError::InvalidConfig{"max_output_tables", "must be nonzero"});
  auto merge = SourceMerge::open(sources, range);
  if (!merge) return std::unexpected(merge.error());
  std::optional<ScanRange> scan;
  if (range) scan = ScanRange(*range);

  CompactionStatistics stats;
  stats.input_count = sources.size();
  std::optional<OverlapTracker> tracker;
  if (options.overlap && !options.overlap->entries.empty()) tracker = OverlapTracker{&*options.overlap};
  std::optional<TableBuilder> open;
  std::uint64_t open_bytes = 0;
  Bytes last_internal;
  Bytes last_physical;
  bool seen = false;  // a row was taken (last_internal holds its key)
  bool any = false;   // a row was kept

  auto finish = [&]() -> std::expected<bool, TableRuntimeError> {
    if (!open) return true;
    auto artifact = finish_table_artifact(std::move(*open));
    open.reset();
    open_bytes = 0;
    if (!artifact) return std::unexpected(artifact.error());
    stats.bytes_written = saturating_add(stats.bytes_written, artifact->facts.byte_count);
    stats.output_tables = saturating_add(stats.output_tables, 1);
    return sink(std::move(*artifact));
  };

  // The rows of the key being read are held back until the key ends or
  // they alone reach the target: a key whose versions alone fill an output is
  // given an output of its own rather than being appended to a part-filled
  // one. Every other output then stays below twice the target, and an output
  // larger than that holds one key's history, which no cut can make smaller.
  // Once a key is known to fill an output, the rest of its versions go
  // straight into it: a key rewritten on every commit (a log head, a
  // counter) has a history as long as the database's, and held back whole
  // it would be held in memory whole.
  //
  // `held` keeps those rows and, after them, the row just taken: a row is
  // copied out of its cursor before the merge moves on (which may load
  // another block in its place), and placed from there.
  HeldRows held;
  std::size_t pending = 0;  // the held rows of the key being read, before the row just taken
  std::uint64_t pending_bytes = 0;
  bool key_has_own_output = false;
  auto add = [&](const CursorRow& row) -> std::expected<void, TableRuntimeError> {
    if (row.tombstone) stats.tombstones_written = saturating_add(stats.tombstones_written, 1);
    // The builder may cut its block right after the row: its count then
    // stood one above what it held before.
    stats.peak_block_rows = std::max(stats.peak_block_rows, saturating_add(open->pending_block_rows(), 1));
    if (auto ok = open->add_row_view(row); !ok) return std::unexpected(ok.error());
    stats.rows_written = saturating_add(stats.rows_written, 1);
    return {};
  };
  auto place_pending = [&]() -> std::expected<void, TableRuntimeError> {
    if (pending == 0) return {};
    const bool held_full = open && options.max_held_bytes && open_bytes > 0 &&
                           open->held_bytes() >= *options.max_held_bytes;
    // The held rows start a key no output holds yet (the rest of a key that
    // got an output of its own never comes back here), so a cut before them
    // never splits a key's versions. The tracker moves on whether or not
    // the size already asks for the cut.
    const bool overlap_full =
        tracker && overlap_cut(*tracker, internal_key_physical_part(held.at(0).internal_key), open.has_value(),
                               std::nullopt);
    const bool size_full = open && (open_bytes >= options.target_output_bytes || held_full ||
                                    (open_bytes > 0 && pending_bytes >= options.target_output_bytes));
    if (size_full || overlap_full) {
      auto done = finish();
      if (!done) return std::unexpected(done.error());
      if (!*done) return std::unexpected(TableRuntimeError::OutputSinkFailed{});
      if (overlap_full) stats.overlap_cuts = saturating_add(stats.overlap_cuts, 1);
      if (tracker) tracker->restart();
    }
    if (!open) {
      if (options.stop && options.stop()) return std::unexpected(TableRuntimeError::OutputSinkFailed{});
      if (stats.output_tables >= options.max_output_tables) {
        return std::unexpected(TableRuntimeError::InvalidRange{"max_output_tables"});
      }
      auto identity = check_table_identity_text(compaction_output_identity(identity_base, fingerprint, stats.output_tables));
      if (!identity) return std::unexpected(identity.error());
      std::shared_ptr<TableObjectStream> stream;
      if (options.open_stream) {
        auto opened = options.open_stream(*identity);
        if (!opened) return std::unexpected(opened.error());
        stream = std::move(*opened);
      }
      auto builder = new_table_builder(options.builder, std::move(*identity));
      if (!builder) return std::unexpected(builder.error());
      open.emplace(std::move(*builder));
      if (stream) {
        open->stream_to(std::move(stream), options.stream_chunk_bytes);
      } else {
        // An output is cut just past the target, so one buffer of about that
        // size holds it without being copied as it grows.
        std::uint64_t t = std::max(options.target_output_bytes, pending_bytes);
        if (options.max_held_bytes) t = std::min(t, std::max(*options.max_held_bytes, pending_bytes));
        open->reserve(saturating_add(saturating_add(t, t / 8), 1 << 20));
      }
    }
    for (std::size_t i = 0; i < pending; ++i) {
      if (auto ok = add(held.at(i)); !ok) return ok;
    }
    held.drop_front(pending);
    open_bytes = saturating_add(open_bytes, pending_bytes);
    pending = 0;
    pending_bytes = 0;
    return {};
  };

  std::uint64_t until_stop_check = kRewriteStopCheckRows;
  for (CursorRow row; merge->current_view(row);) {
    if (options.stop && --until_stop_check == 0) {
      if (options.stop()) return std::unexpected(TableRuntimeError::OutputSinkFailed{});
      until_stop_check = kRewriteStopCheckRows;
    }
    // Whether the row is kept is settled on the cursor's views; a kept row
    // is copied out before the merge moves on.
    bool keep = false;
    if (!scan || scan_range_contains(*scan, row.internal_key)) {
      stats.rows_read = saturating_add(stats.rows_read, 1);
      if (seen && bytes_equal(row.internal_key, last_internal)) {
        stats.duplicate_rows = saturating_add(stats.duplicate_rows, 1);
      } else if (pruner != nullptr) {
        last_internal.assign(row.internal_key.begin(), row.internal_key.end());
        seen = true;
        const RowDecision decision = decide_row(*pruner, merge->current()->row);
        if (decision != RowDecision::Keep) {
          stats.rows_pruned = saturating_add(stats.rows_pruned, 1);
          const auto reason = static_cast<std::uint8_t>(decision);
          auto& drops = stats.drops_by_reason;
          auto same = std::find_if(drops.begin(), drops.end(), [&](const PrunedRowCount& d) { return d.reason == reason; });
          if (same == drops.end()) {
            drops.push_back(PrunedRowCount{1, reason});
          } else {
            same->count = saturating_add(same->count, 1);
          }
        } else {
          keep = true;
        }
      } else {
        keep = true;
      }
    }
    if (keep) held.push(row);
    if (auto ok = merge->advance(); !ok) return std::unexpected(ok.error());
    if (!keep) continue;
    CursorRow taken = held.at(pending);
    BytesView physical = internal_key_physical_part(taken.internal_key);
    const bool new_key = !any || !bytes_equal(physical, last_physical);
    if (new_key) {
      if (auto placed = place_pending(); !placed) return std::unexpected(placed.error());
      taken = held.at(pending);
      physical = internal_key_physical_part(taken.internal_key);
      last_physical.assign(physical.begin(), physical.end());
      key_has_own_output = false;
    }
    last_internal.assign(taken.internal_key.begin(), taken.internal_key.end());
    seen = true;
    any = true;
    const std::uint64_t size = row_charged_size(taken.internal_key.size(), taken.value.size());
    if (key_has_own_output) {
      if (auto ok = add(taken); !ok) return std::unexpected(ok.error());
      held.drop_front(1);
      open_bytes = saturating_add(open_bytes, size);
      continue;
    }
    pending_bytes = saturating_add(pending_bytes, size);
    ++pending;
    if (pending_bytes >= options.target_output_bytes) {
      // Past the target the key is placed as it would be at its end: the
      // part-filled output closes and the key opens one of its own.
      if (auto placed = place_pending(); !placed) return std::unexpected(placed.error());
      key_has_own_output = true;
    }
  }
  if (auto placed = place_pending(); !placed) return std::unexpected(placed.error());
  if (!any) return stats.rows_pruned == 0 ? std::optional<CompactionStatistics>{} : std::optional(stats);
  auto done = finish();
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected(TableRuntimeError::OutputSinkFailed{});
  return std::optional<CompactionStatistics>(stats);
}

}  // namespace

std::expected<std::optional<CompactionStatistics>, TableRuntimeError> run_keep_all_rewrite(
    const std::vector<CompactionSource>& sources, const std::optional<PhysicalKeyRange>& range,
    const RewriteWriterOptions& options, const std::string& identity_base, std::uint64_t fingerprint,
    const CompactionOutputSink& sink) {
  return run_rewrite(sources, range, options, identity_base, fingerprint, sink, nullptr);
}

std::expected<std::optional<CompactionStatistics>, TableRuntimeError> run_row_pruning_rewrite(
    const std::vector<CompactionSource>& sources, const std::optional<PhysicalKeyRange>& range,
    const RewriteWriterOptions& options, const std::string& identity_base, std::uint64_t fingerprint,
    const CompactionOutputSink& sink, RowPruner& pruner) {
  return run_rewrite(sources, range, options, identity_base, fingerprint, sink, &pruner);
}

}  // namespace velmor::storage
