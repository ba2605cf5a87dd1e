#pragma once
// The per-branch commit timeline index: every commit version of one branch
// with its commit timestamp and, for dated commits, the wall-clock instant.
//
// It answers lookups only while it is complete. Nothing here reports an
// error: inconsistent input clears `complete` (or the monotone flag) and the
// readers fall back to the rows of the branch until a merge rebuilds it.
// One reader-writer lock guards every field; readers copy what they return.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <variant>
#include <vector>

#include "core/function_ref.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {

inline constexpr std::uint64_t kTimelineChunkEntries = 65536;

struct TimelineEntry {
  std::uint64_t commit_version = 0;
  std::uint64_t timestamp = 0;
  std::optional<std::uint64_t> instant;

  friend bool operator==(const TimelineEntry&, const TimelineEntry&) = default;
};

// A reference to one published timeline segment object. Only the version
// range and the entry count are read here; `detail` carries the rest of the
// snapshot's reference unchanged.
struct TimelineSegmentRef {
  std::uint64_t first_version = 0;
  std::uint64_t last_version = 0;
  std::uint64_t entry_count = 0;
  Bytes detail;

  friend bool operator==(const TimelineSegmentRef&, const TimelineSegmentRef&) = default;
};

enum class TimelineLookupKind : std::uint8_t { Unknown, Absent, Found };
struct TimelineLookup {
  TimelineLookupKind kind = TimelineLookupKind::Unknown;
  std::uint64_t timestamp = 0;  // meaningful for Found
};

enum class TimestampPosition : std::uint8_t { Found = 0, BeforeEarliest = 1, AfterLatest = 2, Empty = 3 };
// For Found the entry current at the query; for AfterLatest the latest entry.
struct TimestampResolution {
  TimestampPosition position = TimestampPosition::Empty;
  std::optional<TimelineEntry> entry;
};

enum class DatedSuffixPosition : std::uint8_t {
  Found,
  AfterLatestDated,
  BeforeFirstDatedUndatedEarlier,
  BeforeFirstDated,
  NoDatedCommits,
  MixedDating,
};
struct DatedSuffixOutcome {
  DatedSuffixPosition position = DatedSuffixPosition::NoDatedCommits;
  std::optional<TimelineEntry> entry;  // Found; AfterLatestDated: the newest commit
};

// What a checkpoint must write for one branch's timeline.
struct TimelineCheckpointDelta {
  // The trailing partial chunk: the cached published reference when it still
  // describes the tail, else a copy of the tail entries; none when the
  // watermark ends on a chunk boundary.
  std::optional<std::variant<TimelineSegmentRef, std::vector<TimelineEntry>>> tail;
  std::vector<TimelineSegmentRef> reusable;
  std::vector<std::vector<TimelineEntry>> new_chunks;
  std::uint64_t generation = 0;
};

// One commit as the index hands it around internally; the instant 0 when the
// commit has none (as in the stored segments).
struct TimelineSlot {
  std::uint64_t commit_version = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t instant = 0;
};

// The index's commits in version order. One is held per commit for the life
// of the branch, so its size counts in every row written one commit at a
// time. The two newest runs of 64 commits, which appends and instants write,
// keep each field as a 32-bit offset from the run's first value (a run
// holding a value that does not fit keeps full slots instead). An older run
// is packed: per field a line through its first and last value and each
// commit's distance from that line in as few bits as the widest needs, so a
// run of consecutive versions, no instants and steadily rising timestamps
// takes a couple of bytes a commit. An instant recorded on a packed run
// unpacks it again.
class TimelineSlots {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  TimelineSlot at(std::size_t i) const;
  std::uint64_t version(std::size_t i) const;
  std::uint64_t timestamp(std::size_t i) const;
  std::uint64_t instant(std::size_t i) const { return at(i).instant; }
  TimelineSlot back() const { return at(size_ - 1); }
  void push_back(const TimelineSlot& slot);
  // push_back of each slot in turn, with the same result; whole runs that
  // end up older than the two newest are packed straight from `slots`.
  void append(std::span<const TimelineSlot> slots);
  void set_instant(std::size_t i, std::uint64_t instant);
  void reserve(std::size_t entries) { runs_.reserve((entries + kRun - 1) / kRun); }

 private:
  static constexpr std::size_t kRun = 64;
  struct Run {
    std::uint64_t first_version = 0;
    std::uint64_t first_timestamp = 0;
    std::uint64_t first_instant = 0;  // 0 until an instant is stored
    std::uint32_t version_offset[kRun];
    std::uint32_t timestamp_offset[kRun];
    std::uint32_t instant_offset[kRun];  // 0: no instant, else instant - first_instant + 1
    std::unique_ptr<TimelineSlot[]> full;  // set once a value did not fit
  };
  // Exactly one of the two is set. `packed` holds, per field (version,
  // timestamp, instant with 0 for none): the base, then the slope, then one
  // word of the three bit widths, then each field's 64 distances of its
  // width (as many words as the width).
  struct RunSlot {
    std::unique_ptr<Run> open;
    std::unique_ptr<std::uint64_t[]> packed;
  };
  // Stores `slot` at position `k` of `run`, switching the run to full slots
  // when an offset does not fit.
  // `count` entries of the run are in use (`k` among them or just past them).
  static void store(Run& run, std::size_t k, std::size_t count, const TimelineSlot& slot);
  static void widen(Run& run, std::size_t count);
  static TimelineSlot open_at(const Run& run, std::size_t k);
  static std::uint64_t packed_field(const std::uint64_t* packed, int field, std::size_t k);
  // The packed form of one whole run, given field by field.
  static std::unique_ptr<std::uint64_t[]> pack_values(const std::uint64_t (&values)[3][kRun]);
  void pack(RunSlot& slot);
  Run& unpack(RunSlot& slot);

  std::vector<RunSlot> runs_;
  std::size_t size_ = 0;
};

class TimelineIndex;

// A branch's timeline gathered in version order outside any index (an open
// reading its stored segments), handed whole to timeline_index_merge: into an
// index that is still empty its slots move as they are, so a long timeline is
// neither copied nor checked a second time.
class TimelineBatch {
 public:
  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  TimelineSlot back() const { return slots_.back(); }
  void reserve(std::size_t entries) { slots_.reserve(entries); }
  void push_back(const TimelineSlot& slot) {
    note(slot, slots_.empty());
    slots_.push_back(slot);
  }
  // push_back of each slot in turn.
  void append(std::span<const TimelineSlot> slots) {
    bool first = slots_.empty();
    for (const TimelineSlot& slot : slots) {
      note(slot, first);
      first = false;
    }
    slots_.append(slots);
  }
  // The batch without its slots at or below `version`; the number dropped.
  std::size_t keep_above(std::uint64_t version) {
    TimelineBatch kept;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_.version(i) > version) kept.push_back(slots_.at(i));
    }
    const std::size_t dropped = slots_.size() - kept.size();
    if (dropped != 0) *this = std::move(kept);
    return dropped;
  }

 private:
  friend void timeline_index_merge(TimelineIndex&, TimelineBatch);
  void note(const TimelineSlot& slot, bool first) {
    if (!first) {
      if (slot.commit_version <= last_version_) ascending_ = false;
      if (slot.timestamp < last_timestamp_) monotone_ = false;
    }
    last_version_ = slot.commit_version;
    last_timestamp_ = slot.timestamp;
  }
  TimelineSlots slots_;
  std::uint64_t last_version_ = 0;
  std::uint64_t last_timestamp_ = 0;
  bool ascending_ = true;
  bool monotone_ = true;
};

// The four figures a status read wants of a timeline; all absent when the
// considered entries are none.
struct TimelineIndexSummary {
  std::optional<std::uint64_t> earliest_timestamp;
  std::optional<std::uint64_t> latest_timestamp;
  std::optional<std::uint64_t> first_version;
  std::optional<std::uint64_t> last_version;

  friend bool operator==(const TimelineIndexSummary&, const TimelineIndexSummary&) = default;
};

class TimelineIndex {
 public:
  TimelineIndex() = default;
  TimelineIndex(const TimelineIndex&) = delete;
  TimelineIndex& operator=(const TimelineIndex&) = delete;

  // Introspection (each takes the read lock).
  bool complete() const;
  bool timestamps_monotone() const;
  std::uint64_t generation() const;
  std::size_t size() const;

 private:
  friend void timeline_index_append(TimelineIndex&, std::uint64_t, std::uint64_t);
  friend void timeline_index_append_with_instant(TimelineIndex&, std::uint64_t, std::uint64_t, std::uint64_t);
  friend void mark_timeline_index_complete_if_empty(TimelineIndex&);
  friend void timeline_index_merge(TimelineIndex&, std::span<const TimelineEntry>);
  friend void timeline_index_merge(TimelineIndex&, TimelineBatch);
  friend void timeline_index_record(TimelineIndex&, std::uint64_t, std::uint64_t);
  friend void record_instant_locked(TimelineIndex&, std::uint64_t, std::uint64_t);
  friend TimelineLookup timeline_index_lookup(const TimelineIndex&, std::uint64_t,
                                              std::optional<std::uint64_t>);
  friend std::optional<TimestampResolution> timeline_index_lookup_timestamp(
      const TimelineIndex&, std::uint64_t, std::optional<std::uint64_t>);
  friend std::optional<std::vector<TimelineEntry>> timeline_index_entries_through(
      const TimelineIndex&, std::uint64_t);
  friend bool timeline_index_visit(const TimelineIndex&, std::optional<std::uint64_t>, FunctionRef<void(std::size_t)>,
                                   FunctionRef<void(const TimelineEntry&)>);
  friend std::optional<TimelineIndexSummary> timeline_index_summary(const TimelineIndex&,
                                                                    std::optional<std::uint64_t>);
  friend std::optional<DatedSuffixOutcome> timeline_dated_suffix(const TimelineIndex&, std::uint64_t,
                                                                 std::optional<std::uint64_t>);
  friend std::optional<std::vector<std::optional<std::uint64_t>>> timeline_commit_instants(
      const TimelineIndex&, std::span<const std::uint64_t>, std::optional<std::uint64_t>);
  friend std::optional<TimelineCheckpointDelta> timeline_checkpoint_delta(const TimelineIndex&,
                                                                          std::uint64_t);
  friend std::optional<std::vector<TimelineEntry>> timeline_index_positions(const TimelineIndex&, std::size_t,
                                                                            std::size_t);
  friend void timeline_adopt_published_segments(TimelineIndex&, std::uint64_t,
                                                std::vector<TimelineSegmentRef>,
                                                std::optional<TimelineSegmentRef>);

  // Number of entries with commit version <= bound (all when unbounded).
  std::size_t considered_prefix(std::optional<std::uint64_t> bound) const;
  void changed();

  mutable std::shared_mutex lock_;
  std::optional<TimelineSegmentRef> cached_tail_;
  TimelineSlots entries_;
  std::vector<TimelineSegmentRef> sealed_;
  // Entries a checkpoint delta has covered: a later instant on one of them
  // changes what that delta's segments would say, so it counts as a change.
  // An instant recorded on a newer commit (each dated commit records its
  // own) leaves a pending adoption valid.
  mutable std::size_t settled_ = 0;
  std::uint64_t generation_ = 0;
  bool timestamps_monotone_ = true;
  bool complete_ = false;
};

// Called once per distinct (version, timestamp) pair of every applied row
// batch, after the rows are in the active table. A known version with the
// same timestamp is a no-op; a version at or below the last that is absent,
// or known with another timestamp, clears `complete`.
void timeline_index_append(TimelineIndex& index, std::uint64_t commit_version, std::uint64_t timestamp);
void mark_timeline_index_complete_if_empty(TimelineIndex& index);
// Merges a batch given in ascending version order. A batch that disagrees
// with the index on a timestamp, or is not strictly ascending, is dropped
// whole. An accepted merge makes the index complete.
void timeline_index_merge(TimelineIndex& index, std::span<const TimelineEntry> batch);
// The same merge of a gathered batch.
void timeline_index_merge(TimelineIndex& index, TimelineBatch batch);
// Records the wall-clock instant of an existing commit version. A second,
// different instant for one version clears `complete`.
void timeline_index_record(TimelineIndex& index, std::uint64_t commit_version, std::uint64_t instant);
// timeline_index_append followed by timeline_index_record, in one step
// under the index's lock: a new last version takes its instant as it goes in.
void timeline_index_append_with_instant(TimelineIndex& index, std::uint64_t commit_version, std::uint64_t timestamp,
                                        std::uint64_t instant);

// Bounded readers consider only the entries with commit version <= bound.
TimelineLookup timeline_index_lookup(const TimelineIndex& index, std::uint64_t commit_version,
                                     std::optional<std::uint64_t> bound);
// None unless the index is complete and its timestamps are monotone.
std::optional<TimestampResolution> timeline_index_lookup_timestamp(const TimelineIndex& index,
                                                                   std::uint64_t timestamp,
                                                                   std::optional<std::uint64_t> bound);
std::optional<std::vector<TimelineEntry>> timeline_index_entries(const TimelineIndex& index,
                                                                 std::optional<std::uint64_t> bound);
std::optional<std::vector<TimelineEntry>> timeline_index_entries_through(const TimelineIndex& index,
                                                                         std::uint64_t commit_version);
// The same entries handed one at a time to `each`, after `start` is told how
// many there are, so a caller keeps them in a form and a buffer of its own
// without a copy of them all beside it. False, with neither called, unless
// the index is complete.
bool timeline_index_visit(const TimelineIndex& index, std::optional<std::uint64_t> bound,
                          FunctionRef<void(std::size_t)> start, FunctionRef<void(const TimelineEntry&)> each);
// The earliest and latest timestamp and the first and last version of the
// considered entries, without copying them: the ends of the version order,
// and for timestamps that are not monotone one pass over the entries. None
// unless the index is complete.
std::optional<TimelineIndexSummary> timeline_index_summary(const TimelineIndex& index,
                                                           std::optional<std::uint64_t> bound);
std::optional<DatedSuffixOutcome> timeline_dated_suffix(const TimelineIndex& index, std::uint64_t instant,
                                                        std::optional<std::uint64_t> bound);
std::optional<std::vector<std::optional<std::uint64_t>>> timeline_commit_instants(
    const TimelineIndex& index, std::span<const std::uint64_t> versions, std::optional<std::uint64_t> bound);
std::optional<TimelineCheckpointDelta> timeline_checkpoint_delta(const TimelineIndex& index,
                                                                 std::uint64_t watermark);
void timeline_adopt_published_segments(TimelineIndex& index, std::uint64_t generation,
                                       std::vector<TimelineSegmentRef> refs,
                                       std::optional<TimelineSegmentRef> tail);
// The entries at positions [from, to) in version order, or none unless the
// index is complete and holds them all.
std::optional<std::vector<TimelineEntry>> timeline_index_positions(const TimelineIndex& index, std::size_t from,
                                                                   std::size_t to);


// The timestamp rule shared by the index and by loaded timelines: over
// entries sorted by (timestamp, version), the last entry whose timestamp is
// at most the query.
TimestampResolution resolve_timestamp_in(std::span<const TimelineEntry> by_timestamp, std::uint64_t timestamp);

}  // namespace velmor::storage
