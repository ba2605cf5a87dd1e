#include "storage/read/timeline_index.h"

#include <algorithm>
#include <mutex>
#include <type_traits>

namespace velmor::storage {

namespace {

bool version_below(const TimelineSlot& e, std::uint64_t v) { return e.commit_version < v; }

TimelineEntry entry_of(const TimelineSlot& s) {
  return TimelineEntry{s.commit_version, s.timestamp,
                       s.instant != 0 ? std::optional<std::uint64_t>(s.instant) : std::nullopt};
}
TimelineSlot slot_of(const TimelineEntry& e) { return TimelineSlot{e.commit_version, e.timestamp, e.instant.value_or(0)}; }

std::vector<TimelineEntry> entries_of(const std::vector<TimelineSlot>& slots, std::size_t from, std::size_t to) {
  std::vector<TimelineEntry> out;
  out.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) out.push_back(entry_of(slots[i]));
  return out;
}

// The timestamp rule over slots or entries sorted by (timestamp, version).
template <class E>
TimestampResolution resolve_timestamp(std::span<const E> by_timestamp, std::uint64_t timestamp) {
  if (by_timestamp.empty()) return {TimestampPosition::Empty, std::nullopt};
  if (timestamp < by_timestamp.front().timestamp) return {TimestampPosition::BeforeEarliest, std::nullopt};
  auto it = std::upper_bound(by_timestamp.begin(), by_timestamp.end(), timestamp,
                             [](std::uint64_t t, const E& e) { return t < e.timestamp; });
  const E& chosen = *(it - 1);
  const auto position = timestamp > by_timestamp.back().timestamp ? TimestampPosition::AfterLatest
                                                                  : TimestampPosition::Found;
  if constexpr (std::is_same_v<E, TimelineSlot>) {
    return {position, entry_of(chosen)};
  } else {
    return {position, chosen};
  }
}

// Position of the entry with exactly this version, if any.
std::optional<std::size_t> find_version(const std::vector<TimelineSlot>& entries, std::size_t n,
                                        std::uint64_t version) {
  auto end = entries.begin() + static_cast<std::ptrdiff_t>(n);
  auto it = std::lower_bound(entries.begin(), end, version, version_below);
  if (it == end || it->commit_version != version) return std::nullopt;
  return static_cast<std::size_t>(it - entries.begin());
}

}  // namespace

bool TimelineIndex::complete() const {
  std::shared_lock g(lock_);
  return complete_;
}
bool TimelineIndex::timestamps_monotone() const {
  std::shared_lock g(lock_);
  return timestamps_monotone_;
}
std::uint64_t TimelineIndex::generation() const {
  std::shared_lock g(lock_);
  return generation_;
}
std::uint64_t TimelineIndex::first_changed_segment() const {
  std::shared_lock g(lock_);
  return first_changed_segment_;
}
std::size_t TimelineIndex::size() const {
  std::shared_lock g(lock_);
  return entries_.size();
}

std::size_t TimelineIndex::considered_prefix(std::optional<std::uint64_t> bound) const {
  if (!bound) return entries_.size();
  auto it = std::upper_bound(entries_.begin(), entries_.end(), *bound,
                             [](std::uint64_t v, const TimelineSlot& e) { return v < e.commit_version; });
  return static_cast<std::size_t>(it - entries_.begin());
}

void TimelineIndex::changed() { generation_ = add_saturating(generation_, 1); }

void timeline_index_append(TimelineIndex& index, std::uint64_t commit_version, std::uint64_t timestamp) {
  std::unique_lock g(index.lock_);
  auto& entries = index.entries_;
  if (!entries.empty() && commit_version <= entries.back().commit_version) {
    auto pos = find_version(entries, entries.size(), commit_version);
    if (!pos || entries[*pos].timestamp != timestamp) index.complete_ = false;
    return;
  }
  if (!entries.empty() && timestamp < entries.back().timestamp) index.timestamps_monotone_ = false;
  entries.push_back(TimelineSlot{commit_version, timestamp, 0});
}

void mark_timeline_index_complete_if_empty(TimelineIndex& index) {
  std::unique_lock g(index.lock_);
  if (index.entries_.empty()) index.complete_ = true;
}

void timeline_index_merge(TimelineIndex& index, std::span<const TimelineEntry> batch) {
  std::unique_lock g(index.lock_);
  const auto& current = index.entries_;
  std::vector<TimelineSlot> merged;
  merged.reserve(current.size() + batch.size());
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < current.size() && j < batch.size()) {
    if (current[i].commit_version < batch[j].commit_version) {
      merged.push_back(current[i++]);
    } else if (batch[j].commit_version < current[i].commit_version) {
      merged.push_back(slot_of(batch[j++]));
    } else {
      if (current[i].timestamp != batch[j].timestamp) return;  // conflicting history: drop the batch
      TimelineSlot e = current[i];
      if (batch[j].instant) e.instant = *batch[j].instant;
      merged.push_back(e);
      ++i;
      ++j;
    }
  }
  while (i < current.size()) merged.push_back(current[i++]);
  while (j < batch.size()) merged.push_back(slot_of(batch[j++]));
  bool monotone = true;
  for (std::size_t k = 1; k < merged.size(); ++k) {
    if (merged[k].commit_version <= merged[k - 1].commit_version) return;  // unsorted batch
    if (merged[k].timestamp < merged[k - 1].timestamp) monotone = false;
  }
  index.entries_ = std::move(merged);
  index.timestamps_monotone_ = monotone;
  index.complete_ = true;
  index.first_changed_segment_ = 0;
  index.sealed_.clear();
  index.cached_tail_.reset();
  index.changed();
}

void timeline_index_record(TimelineIndex& index, std::uint64_t commit_version, std::uint64_t instant) {
  std::unique_lock g(index.lock_);
  auto pos = find_version(index.entries_, index.entries_.size(), commit_version);
  if (!pos) return;
  auto& entry = index.entries_[*pos];
  if (entry.instant != 0) {
    if (entry.instant != instant) index.complete_ = false;
    return;
  }
  entry.instant = instant;
  const std::uint64_t segment = *pos / kTimelineChunkEntries;
  index.first_changed_segment_ = std::min(index.first_changed_segment_, segment);
  if (index.sealed_.size() > segment) index.sealed_.resize(segment);
  index.cached_tail_.reset();
  index.changed();
}

TimelineLookup timeline_index_lookup(const TimelineIndex& index, std::uint64_t commit_version,
                                     std::optional<std::uint64_t> bound) {
  std::shared_lock g(index.lock_);
  if (!index.complete_) return {};
  const auto& entries = index.entries_;
  if (entries.empty() ? commit_version != 0 : commit_version > entries.back().commit_version) return {};
  auto pos = find_version(entries, index.considered_prefix(bound), commit_version);
  if (!pos) return {TimelineLookupKind::Absent, 0};
  return {TimelineLookupKind::Found, entries[*pos].timestamp};
}

TimestampResolution resolve_timestamp_in(std::span<const TimelineEntry> by_timestamp, std::uint64_t timestamp) {
  return resolve_timestamp(by_timestamp, timestamp);
}

std::optional<TimestampResolution> timeline_index_lookup_timestamp(const TimelineIndex& index,
                                                                   std::uint64_t timestamp,
                                                                   std::optional<std::uint64_t> bound) {
  std::shared_lock g(index.lock_);
  if (!index.complete_ || !index.timestamps_monotone_) return std::nullopt;
  const std::size_t n = index.considered_prefix(bound);
  return resolve_timestamp(std::span<const TimelineSlot>(index.entries_.data(), n), timestamp);
}

std::optional<std::vector<TimelineEntry>> timeline_index_entries(const TimelineIndex& index,
                                                                 std::optional<std::uint64_t> bound) {
  std::shared_lock g(index.lock_);
  if (!index.complete_) return std::nullopt;
  const std::size_t n = index.considered_prefix(bound);
  return entries_of(index.entries_, 0, n);
}

std::optional<std::vector<TimelineEntry>> timeline_index_entries_through(const TimelineIndex& index,
                                                                         std::uint64_t commit_version) {
  return timeline_index_entries(index, commit_version);
}

std::optional<DatedSuffixOutcome> timeline_dated_suffix(const TimelineIndex& index, std::uint64_t instant,
                                                        std::optional<std::uint64_t> bound) {
  std::shared_lock g(index.lock_);
  if (!index.complete_) return std::nullopt;
  const std::size_t n = index.considered_prefix(bound);
  const auto& entries = index.entries_;
  std::size_t first = 0;
  while (first < n && entries[first].instant == 0) ++first;
  if (first == n) return DatedSuffixOutcome{DatedSuffixPosition::NoDatedCommits, std::nullopt};
  std::uint64_t largest = 0;
  for (std::size_t k = first; k < n; ++k) {
    if (entries[k].instant == 0) return DatedSuffixOutcome{DatedSuffixPosition::MixedDating, std::nullopt};
    largest = std::max(largest, entries[k].instant);
  }
  if (instant > largest) return DatedSuffixOutcome{DatedSuffixPosition::AfterLatestDated, entry_of(entries[n - 1])};
  if (entries[first].instant > instant) {
    return DatedSuffixOutcome{first != 0 ? DatedSuffixPosition::BeforeFirstDatedUndatedEarlier
                                         : DatedSuffixPosition::BeforeFirstDated,
                              std::nullopt};
  }
  // Instants are not assumed ordered: stop at the first later instant.
  std::size_t kept = first;
  for (std::size_t k = first; k < n; ++k) {
    if (entries[k].instant > instant) break;
    kept = k;
  }
  return DatedSuffixOutcome{DatedSuffixPosition::Found, entry_of(entries[kept])};
}

std::optional<std::vector<std::optional<std::uint64_t>>> timeline_commit_instants(
    const TimelineIndex& index, std::span<const std::uint64_t> versions, std::optional<std::uint64_t> bound) {
  std::shared_lock g(index.lock_);
  if (!index.complete_) return std::nullopt;
  const std::size_t n = index.considered_prefix(bound);
  std::vector<std::optional<std::uint64_t>> out;
  out.reserve(versions.size());
  for (std::uint64_t v : versions) {
    auto pos = find_version(index.entries_, n, v);
    out.push_back(pos ? entry_of(index.entries_[*pos]).instant : std::nullopt);
  }
  return out;
}

std::optional<TimelineCheckpointDelta> timeline_checkpoint_delta(const TimelineIndex& index,
                                                                 std::uint64_t watermark) {
  std::shared_lock g(index.lock_);
  if (!index.complete_) return std::nullopt;
  const auto& entries = index.entries_;
  const std::size_t n = index.considered_prefix(watermark);
  const std::size_t full = n / kTimelineChunkEntries;
  const std::size_t reuse = std::min(full, index.sealed_.size());
  TimelineCheckpointDelta delta;
  delta.generation = index.generation_;
  delta.reusable.assign(index.sealed_.begin(), index.sealed_.begin() + static_cast<std::ptrdiff_t>(reuse));
  for (std::size_t c = reuse; c < full; ++c) {
    delta.new_chunks.push_back(entries_of(entries, c * kTimelineChunkEntries, (c + 1) * kTimelineChunkEntries));
  }
  const std::size_t tail_start = full * kTimelineChunkEntries;
  if (n > tail_start) {
    const auto& tail_first = entries[tail_start];
    const auto& tail_last = entries[n - 1];
    const auto& cached = index.cached_tail_;
    if (cached && cached->first_version == tail_first.commit_version &&
        cached->last_version == tail_last.commit_version && cached->entry_count == n - tail_start) {
      delta.tail = *cached;
    } else {
      delta.tail = entries_of(entries, tail_start, n);
    }
  }
  return delta;
}

void timeline_adopt_published_segments(TimelineIndex& index, std::uint64_t generation,
                                       std::vector<TimelineSegmentRef> refs,
                                       std::optional<TimelineSegmentRef> tail) {
  std::unique_lock g(index.lock_);
  if (!index.complete_ || index.generation_ != generation || refs.size() < index.sealed_.size()) return;
  index.sealed_ = std::move(refs);
  index.cached_tail_ = std::move(tail);
}

void timeline_seed_segment_refs(TimelineIndex& index, std::span<const TimelineSegmentRef> refs) {
  std::unique_lock g(index.lock_);
  if (!index.complete_) return;
  const auto& entries = index.entries_;
  std::vector<TimelineSegmentRef> accepted;
  std::size_t k = 0;
  for (; k < refs.size(); ++k) {
    const auto& ref = refs[k];
    const std::size_t start = k * kTimelineChunkEntries;
    const bool fits = ref.entry_count == kTimelineChunkEntries && start + kTimelineChunkEntries <= entries.size() &&
                      entries[start].commit_version == ref.first_version &&
                      entries[start + kTimelineChunkEntries - 1].commit_version == ref.last_version;
    if (!fits) break;
    accepted.push_back(ref);
  }
  std::optional<TimelineSegmentRef> tail;
  if (k + 1 == refs.size()) {
    const auto& ref = refs[k];
    const std::size_t start = k * kTimelineChunkEntries;
    if (ref.entry_count != 0 && start + ref.entry_count <= entries.size() &&
        entries[start].commit_version == ref.first_version &&
        entries[start + ref.entry_count - 1].commit_version == ref.last_version) {
      tail = ref;
    }
  }
  index.sealed_ = std::move(accepted);
  index.cached_tail_ = std::move(tail);
}

void encode_timeline_segment_entry(Bytes& out, const TimelineEntry& entry) {
  for (std::uint64_t v : {entry.commit_version, entry.timestamp, entry.instant.value_or(0)}) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

}  // namespace velmor::storage
