/*
 * Keeps commits in ascending version order, each with a timestamp and an optional instant, and
 * answers lookups by version, timestamp or instant. Slots live in fixed-size runs: recent runs
 * stay open as 32-bit offsets that take late writes, older ones are packed into a line plus small
 * distances. The index's free functions take its lock, shared for lookups and exclusive for
 * changes, and answer nothing definite until the index is marked complete. A checkpoint takes a
 * delta stamped with the generation, writes it, then hands back the segment references, which are
 * adopted if the generation still matches.
 */
#include "storage/read/timeline_index.h"

#include <algorithm>
#include <bit>
#include <mutex>

#include "core/saturating.h"
#include "storage/base/outside_heap.h"

namespace velmor::storage {

namespace {

// Whether `value` lies `extra` or fewer short of 2^32 above `first`.
bool fits_offset(std::uint64_t value, std::uint64_t first, std::uint64_t extra = 0) {
  // The order test comes first because the unsigned subtraction would wrap for a smaller value.
  // With `extra` 1 the largest distance accepted is 2^32 - 2, which leaves room for the one added
  // to stored instants.
  return value >= first && value - first <= std::uint64_t{UINT32_MAX} - extra;
}

}  // namespace

// A widened run answers from `full`, and its offsets are then ignored. Instant offsets are stored
// one higher than the distance so that 0 can mean no instant: with first_instant 1000, instant
// 1005 is stored as 6 and read back as 1000 + 6 - 1.
TimelineSlot TimelineSlots::open_at(const Run& run, std::size_t k) {
  if (run.full) return run.full[k];
  return TimelineSlot{run.first_version + run.version_offset[k], run.first_timestamp + run.timestamp_offset[k],
                      run.instant_offset[k] == 0 ? 0 : run.first_instant + run.instant_offset[k] - 1};
}

namespace {
// Words 0 to 2 hold the base of version, timestamp and instant, words 3 to 5 their slopes, and
// word 6 the three bit widths, one byte apiece.
constexpr std::size_t kPackedHeaderWords = 7;

// A width runs from 0 to 64, so a byte holds it.
std::size_t packed_width(const std::uint64_t* packed, int field) { return (packed[6] >> (8 * field)) & 0xFF; }

// The word where `field`'s distances start.
std::size_t packed_bits_at(const std::uint64_t* packed, int field) {
  // A field of width w takes exactly w words for its run, so the widths of the fields before it
  // add up directly to a word offset.
  std::size_t at = kPackedHeaderWords;
  for (int f = 0; f < field; ++f) at += packed_width(packed, f);
  return at;
}
}  // namespace

// Wrapping arithmetic throughout: any values come back exactly, and only
// their spread around the line decides the width.
std::uint64_t TimelineSlots::packed_field(const std::uint64_t* packed, int field, std::size_t k) {
  // Rebuilds one value as base + slope * k + distance. With width 5, slot 12 starts at bit 60 of
  // word 0: four bits come from there and the fifth from the bottom of word 1.
  const std::size_t width = packed_width(packed, field);
  std::uint64_t distance = 0;
  if (width != 0) {
    const std::uint64_t* bits = packed + packed_bits_at(packed, field);
    const std::size_t bit = k * width;
    const std::size_t word = bit / 64;
    const std::size_t shift = bit % 64;
    distance = bits[word] >> shift;
    // Reached with a shift of at least 1, since a width is at most 64, so 64 - shift stays a valid
    // shift count. Without the test, the last distance could read past the field's words.
    if (shift + width > 64) distance |= bits[word + 1] << (64 - shift);
    // A full 64-bit width skips the mask, because shifting a 64-bit one by 64 is undefined.
    if (width < 64) distance &= (std::uint64_t{1} << width) - 1;
  }
  return packed[field] + packed[3 + field] * k + distance;
}

// Needs a complete, open run: it reads all kRun slots whether or not they were filled. Afterwards
// the slot holds the packed form alone, which is how readers tell the two forms apart.
void TimelineSlots::pack(RunSlot& slot) {
  const Run& run = *slot.open;
  std::uint64_t values[3][kRun];
  for (std::size_t k = 0; k < kRun; ++k) {
    const TimelineSlot s = open_at(run, k);
    values[0][k] = s.commit_version;
    values[1][k] = s.timestamp;
    values[2][k] = s.instant;
  }
  slot.packed = pack_values(values);
  slot.open.reset();
}

// Fits a straight line to each field and stores how far each value lies above it. Versions 100 to
// 163 give slope 63 / 63 = 1 and the same offset 100 everywhere, so the width is 0 and the field
// costs nothing beyond its header.
std::unique_ptr<std::uint64_t[]> TimelineSlots::pack_values(const std::uint64_t (&values)[3][kRun]) {
  std::uint64_t base[3];
  std::uint64_t slope[3];
  std::size_t width[3];
  for (int f = 0; f < 3; ++f) {
    const std::uint64_t* v = values[f];
    // The slope is the average step from first to last, rounded down. A field that ends lower than
    // it starts, as instants can, gets a flat line.
    slope[f] = v[kRun - 1] >= v[0] ? (v[kRun - 1] - v[0]) / (kRun - 1) : 0;
    std::uint64_t low = UINT64_MAX;
    std::uint64_t high = 0;
    std::uint64_t line = 0;  // slope * k, wrapping as the product would
    for (std::size_t k = 0; k < kRun; ++k, line += slope[f]) {
      const std::uint64_t off = v[k] - line;
      low = std::min(low, off);
      high = std::max(high, off);
    }
    // Taking the lowest offset as base makes the distances run from 0 to high - low, so no sign
    // has to be stored.
    base[f] = low;
    width[f] = static_cast<std::size_t>(std::bit_width(high - low));
  }
  const std::size_t words = kPackedHeaderWords + width[0] + width[1] + width[2];
  auto packed = std::make_unique<std::uint64_t[]>(words);  // zeroed: the width word is or-ed in
  for (int f = 0; f < 3; ++f) {
    packed[f] = base[f];
    packed[3 + f] = slope[f];
    packed[6] |= std::uint64_t{width[f]} << (8 * f);
  }
  for (int f = 0; f < 3; ++f) {
    const std::size_t w = width[f];
    if (w == 0) continue;
    // The distances fill the words low bits first, one word written each
    // time 64 bits are in; 64 distances of w bits fill exactly w words.
    std::uint64_t* bits = packed.get() + packed_bits_at(packed.get(), f);
    // The line starts at the base here, unlike in the measuring loop above, so the subtraction
    // yields the distance itself.
    std::uint64_t line = base[f];
    std::uint64_t pending = 0;
    std::size_t filled = 0;  // bits of `pending` in use, below 64
    for (std::size_t k = 0; k < kRun; ++k, line += slope[f]) {
      const std::uint64_t distance = values[f][k] - line;
      pending |= distance << filled;
      filled += w;
      if (filled >= 64) {
        *bits++ = pending;
        filled -= 64;
        // Carries over the high bits that did not fit in the finished word. With width 5, slot 12
        // brings `filled` from 60 to 65, so 1 bit is left and the distance is shifted by 5 - 1 =
        // 4. The zero case is separate because the shift would then be w, which is undefined at
        // 64.
        pending = filled == 0 ? 0 : distance >> (w - filled);
      }
    }
  }
  return packed;
}

// Brings a packed run back to the form that accepts writes, or returns the run as it is when
// already open. The reference points into the slot and ends when the run is packed again.
TimelineSlots::Run& TimelineSlots::unpack(RunSlot& slot) {
  if (slot.open) return *slot.open;
  const std::uint64_t* packed = slot.packed.get();
  auto run = std::make_unique<Run>();
  for (std::size_t k = 0; k < kRun; ++k) {
    const TimelineSlot s{packed_field(packed, 0, k), packed_field(packed, 1, k), packed_field(packed, 2, k)};
    // The bases must be in place before the first store, which measures its offsets from them.
    if (k == 0) {
      run->first_version = s.commit_version;
      run->first_timestamp = s.timestamp;
      run->first_instant = s.instant;
    }
    // At step k exactly k slots are filled, so that is the number to carry over should this store
    // widen the run.
    store(*run, k, k, s);
  }
  slot.open = std::move(run);
  slot.packed.reset();
  return *slot.open;
}

// Does no bounds check: `i` must be below the size.
TimelineSlot TimelineSlots::at(std::size_t i) const {
  const RunSlot& slot = runs_[i / kRun];
  const std::size_t k = i % kRun;
  if (slot.open) return open_at(*slot.open, k);
  const std::uint64_t* packed = slot.packed.get();
  return TimelineSlot{packed_field(packed, 0, k), packed_field(packed, 1, k), packed_field(packed, 2, k)};
}

// Decodes the version field alone; binary searches probe this and `timestamp` repeatedly and need
// no other field.
std::uint64_t TimelineSlots::version(std::size_t i) const {
  const RunSlot& slot = runs_[i / kRun];
  const std::size_t k = i % kRun;
  if (!slot.open) return packed_field(slot.packed.get(), 0, k);
  const Run& run = *slot.open;
  return run.full ? run.full[k].commit_version : run.first_version + run.version_offset[k];
}

std::uint64_t TimelineSlots::timestamp(std::size_t i) const {
  const RunSlot& slot = runs_[i / kRun];
  const std::size_t k = i % kRun;
  if (!slot.open) return packed_field(slot.packed.get(), 1, k);
  const Run& run = *slot.open;
  return run.full ? run.full[k].timestamp : run.first_timestamp + run.timestamp_offset[k];
}

// Switches a run to whole slots once some value no longer fits an offset. `count` is the number of
// slots already filled.
void TimelineSlots::widen(Run& run, std::size_t count) {
  auto full = std::make_unique<TimelineSlot[]>(kRun);
  for (std::size_t k = 0; k < count; ++k) full[k] = open_at(run, k);
  // Assigned after the copy, since open_at reads from `full` as soon as it is set and would return
  // the blank slots.
  run.full = std::move(full);
}

// Writes slot k, widening the run when an offset cannot hold it. `count` tells how many slots hold
// entries that must survive the widening; slot k may be among them, as it is overwritten last.
void TimelineSlots::store(Run& run, std::size_t k, std::size_t count, const TimelineSlot& slot) {
  if (!run.full) {
    // A run that began without an instant takes its base from the first one to arrive. Earlier
    // slots are unaffected, as their offset 0 means none whatever the base is.
    if (run.first_instant == 0 && slot.instant != 0) run.first_instant = slot.instant;
    // A timestamp or instant below the run's base fails here as well as one too far above it, so
    // values that step backwards are kept exactly in the widened form.
    if (fits_offset(slot.commit_version, run.first_version) && fits_offset(slot.timestamp, run.first_timestamp) &&
        (slot.instant == 0 || fits_offset(slot.instant, run.first_instant, 1))) {
      run.version_offset[k] = static_cast<std::uint32_t>(slot.commit_version - run.first_version);
      run.timestamp_offset[k] = static_cast<std::uint32_t>(slot.timestamp - run.first_timestamp);
      run.instant_offset[k] = slot.instant == 0 ? 0 : static_cast<std::uint32_t>(slot.instant - run.first_instant + 1);
      return;
    }
    widen(run, count);
  }
  run.full[k] = slot;
}

// Starts a run at each multiple of kRun, with the new slot as its base. With runs of 64, pushing
// slot 128 packs slots 0 to 63 and leaves the second run and the new third one open.
void TimelineSlots::push_back(const TimelineSlot& slot) {
  const std::size_t k = size_ % kRun;
  if (k == 0) {
    // The run two back is complete and past the usual reach of a late
    // instant: packed now.
    if (runs_.size() >= 2 && runs_[runs_.size() - 2].open) pack(runs_[runs_.size() - 2]);
    auto run = std::make_unique<Run>();
    run->first_version = slot.commit_version;
    run->first_timestamp = slot.timestamp;
    run->first_instant = slot.instant;
    runs_.push_back(RunSlot{std::move(run), nullptr});
  }
  store(*runs_.back().open, k, k, slot);
  ++size_;
}

// Ends with the same runs packed and open as pushing the slots one by one. For 200 slots into an
// empty list, slots 0 to 127 go in packed, and the last 72 are pushed into two open runs.
void TimelineSlots::append(std::span<const TimelineSlot> slots) {
  std::size_t i = 0;
  while (i < slots.size() && size_ % kRun != 0) push_back(slots[i++]);
  // A whole run with more than two runs' worth after it would be packed by
  // the pushes that follow it: it goes in packed now, and the runs it
  // passes (all complete here) are packed as those pushes would pack them.
  if (slots.size() - i > 2 * kRun) {
    for (std::size_t back = std::min<std::size_t>(runs_.size(), 2); back > 0; --back) {
      RunSlot& passed = runs_[runs_.size() - back];
      if (passed.open) pack(passed);
    }
  }
  std::uint64_t values[3][kRun];
  // Leaves more than one run's worth for the final pushes. The first of them therefore begins a
  // new open run and never writes into a packed one.
  while (slots.size() - i > 2 * kRun) {
    for (std::size_t k = 0; k < kRun; ++k) {
      const TimelineSlot& s = slots[i + k];
      values[0][k] = s.commit_version;
      values[1][k] = s.timestamp;
      values[2][k] = s.instant;
    }
    runs_.push_back(RunSlot{nullptr, pack_values(values)});
    size_ += kRun;
    i += kRun;
  }
  while (i < slots.size()) push_back(slots[i++]);
}

// Rewrites the whole slot through `store`, so a packed run is opened first and a distant instant
// widens it.
void TimelineSlots::set_instant(std::size_t i, std::uint64_t instant) {
  TimelineSlot slot = at(i);
  slot.instant = instant;
  const std::size_t first = i - i % kRun;
  // The last run may be partly filled, so the count stops at the entries it really holds.
  store(unpack(runs_[i / kRun]), i % kRun, std::min(kRun, size_ - first), slot);
}

namespace {

// Instant 0 stands for "not recorded" in a slot, so an entry carrying an explicit 0 comes back
// from a round trip without an instant.
TimelineEntry entry_of(const TimelineSlot& s) {
  return TimelineEntry{s.commit_version, s.timestamp,
                       s.instant != 0 ? std::optional<std::uint64_t>(s.instant) : std::nullopt};
}
TimelineSlot slot_of(const TimelineEntry& e) { return TimelineSlot{e.commit_version, e.timestamp, e.instant.value_or(0)}; }

// Copies the half-open range [from, to); `from` must not exceed `to`, or the reserved count would
// wrap.
std::vector<TimelineEntry> entries_of(const TimelineSlots& slots, std::size_t from, std::size_t to) {
  std::vector<TimelineEntry> out;
  // A checkpoint takes 2 MiB runs of these, and lets each go once written.
  reserve_outside_heap(out, to - from);
  for (std::size_t i = from; i < to; ++i) out.push_back(entry_of(slots.at(i)));
  return out;
}

// The first position in [0, n) whose field is above `value` (n when none);
// the field ascends over that prefix.
template <class Field>
std::size_t first_above(std::size_t n, std::uint64_t value, Field&& field) {
  // Throughout the loop, positions below `low` hold values at or below `value`, and those from
  // `high` on hold larger ones. For 10, 20, 20, 30 and value 20 the answer is 3.
  std::size_t low = 0;
  std::size_t high = n;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (value < field(mid)) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

// The timestamp rule over the first n slots, sorted by (timestamp, version).
TimestampResolution resolve_timestamp(const TimelineSlots& slots, std::size_t n, std::uint64_t timestamp) {
  if (n == 0) return {TimestampPosition::Empty, std::nullopt};
  if (timestamp < slots.timestamp(0)) return {TimestampPosition::BeforeEarliest, std::nullopt};
  // `above` is at least 1 because the first timestamp was already found to be no later. With
  // timestamps 10, 20, 20, 30, asking for 25 gives 3 and so the entry at 2: among equal timestamps
  // the highest version wins.
  const std::size_t above = first_above(n, timestamp, [&](std::size_t i) { return slots.timestamp(i); });
  const auto position = timestamp > slots.timestamp(n - 1) ? TimestampPosition::AfterLatest : TimestampPosition::Found;
  return {position, entry_of(slots.at(above - 1))};
}

// Position of the entry with exactly this version among the first n, if any.
std::optional<std::size_t> find_version(const TimelineSlots& entries, std::size_t n, std::uint64_t version) {
  // A commit records its instant right after its append: the newest entry is
  // the usual target.
  if (n != 0 && entries.version(n - 1) == version) return n - 1;
  // Version 0 is handled apart because the search below looks for the first version above `version
  // - 1`, which would wrap.
  if (version == 0) {
    if (n == 0 || entries.version(0) != 0) return std::nullopt;
    return 0;
  }
  const std::size_t at = first_above(n, version - 1, [&](std::size_t i) { return entries.version(i); });
  if (at == n || entries.version(at) != version) return std::nullopt;
  return at;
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
std::size_t TimelineIndex::size() const {
  std::shared_lock g(lock_);
  return entries_.size();
}

// Turns an inclusive version bound into a count of leading entries: versions 1, 3, 5 with bound 4
// give 2. It takes no lock itself, so the caller must hold one.
std::size_t TimelineIndex::considered_prefix(std::optional<std::uint64_t> bound) const {
  if (!bound) return entries_.size();
  return first_above(entries_.size(), *bound, [&](std::size_t i) { return entries_.version(i); });
}

// A new generation makes a checkpoint delta taken earlier unfit for adoption.
void TimelineIndex::changed() { generation_ = saturating_add(generation_, 1); }

void timeline_index_append(TimelineIndex& index, std::uint64_t commit_version, std::uint64_t timestamp) {
  std::unique_lock g(index.lock_);
  auto& entries = index.entries_;
  // A version at or below the newest is treated as a repeat. The same timestamp changes nothing; a
  // different one, or a version missing from the middle, contradicts the index, which then stops
  // answering as complete.
  if (!entries.empty() && commit_version <= entries.version(entries.size() - 1)) {
    auto pos = find_version(entries, entries.size(), commit_version);
    if (!pos || entries.timestamp(*pos) != timestamp) index.complete_ = false;
    return;
  }
  // Equal timestamps still count as monotone. Once a step backwards clears the flag, further
  // appends never set it again.
  if (!entries.empty() && timestamp < entries.timestamp(entries.size() - 1)) index.timestamps_monotone_ = false;
  entries.push_back(TimelineSlot{commit_version, timestamp, 0});
}

void mark_timeline_index_complete_if_empty(TimelineIndex& index) {
  std::unique_lock g(index.lock_);
  // An empty index can be declared complete as it stands; one with entries keeps its present
  // state.
  if (index.entries_.empty()) index.complete_ = true;
}

// Merges two version-sorted lists into a separate one and swaps it in at the end, so each early
// return leaves the index untouched. Success marks the index complete, even if it was not before.
void timeline_index_merge(TimelineIndex& index, std::span<const TimelineEntry> batch) {
  std::unique_lock g(index.lock_);
  const auto& current = index.entries_;
  TimelineSlots merged;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < current.size() && j < batch.size()) {
    const TimelineSlot c = current.at(i);
    if (c.commit_version < batch[j].commit_version) {
      merged.push_back(c);
      ++i;
    } else if (batch[j].commit_version < c.commit_version) {
      merged.push_back(slot_of(batch[j++]));
    } else {
      if (c.timestamp != batch[j].timestamp) return;  // conflicting history: drop the batch
      TimelineSlot e = c;
      // The batch's instant replaces a known one, while a batch entry without an instant keeps
      // what the index had.
      if (batch[j].instant) e.instant = *batch[j].instant;
      merged.push_back(e);
      ++i;
      ++j;
    }
  }
  while (i < current.size()) merged.push_back(current.at(i++));
  while (j < batch.size()) merged.push_back(slot_of(batch[j++]));
  bool monotone = true;
  for (std::size_t k = 1; k < merged.size(); ++k) {
    // Strict ascent is checked on the result, which also catches a version repeated inside the
    // batch.
    if (merged.version(k) <= merged.version(k - 1)) return;  // unsorted batch
    if (merged.timestamp(k) < merged.timestamp(k - 1)) monotone = false;
  }
  index.entries_ = std::move(merged);
  index.timestamps_monotone_ = monotone;
  index.complete_ = true;
  // Merged entries can shift positions, so sealed chunks and the cached tail may no longer match
  // the ranges they were cut from.
  index.sealed_.clear();
  index.cached_tail_.reset();
  index.changed();
}

void timeline_index_merge(TimelineIndex& index, TimelineBatch batch) {
  if (!batch.ascending_) return;  // unsorted: dropped whole, as above
  {
    std::unique_lock g(index.lock_);
    // An empty index takes the batch's slots over whole, without decoding and rebuilding them.
    if (index.entries_.empty()) {
      index.entries_ = std::move(batch.slots_);
      index.timestamps_monotone_ = batch.monotone_;
      index.complete_ = true;
      index.sealed_.clear();
      index.cached_tail_.reset();
      index.changed();
      return;
    }
  }
  // The lock was released above because the other overload takes it itself. Entries appended in
  // between do no harm, as that merge reads the index afresh.
  const std::vector<TimelineEntry> entries = entries_of(batch.slots_, 0, batch.slots_.size());
  timeline_index_merge(index, entries);
}

// timeline_index_record with the index's lock held.
void record_instant_locked(TimelineIndex& index, std::uint64_t commit_version, std::uint64_t instant) {
  // An instant for an unknown version is ignored. The first instant recorded for a version stays;
  // a different one later clears `complete_` rather than overwriting it.
  auto pos = find_version(index.entries_, index.entries_.size(), commit_version);
  if (!pos) return;
  const std::uint64_t known = index.entries_.instant(*pos);
  if (known != 0) {
    if (known != instant) index.complete_ = false;
    return;
  }
  index.entries_.set_instant(*pos, instant);
  const std::uint64_t segment = *pos / kTimelineChunkEntries;
  // Chunks before the changed one still match. A change in chunk 2 with five sealed keeps chunks 0
  // and 1.
  if (index.sealed_.size() > segment) index.sealed_.resize(segment);
  // The tail must go explicitly: it is recognised by its versions and count, which a new instant
  // does not alter.
  index.cached_tail_.reset();
  // Entries from `settled_` on have not been part of any checkpoint delta, so changing one cannot
  // make a delta in progress stale.
  if (*pos < index.settled_) index.changed();
}

void timeline_index_record(TimelineIndex& index, std::uint64_t commit_version, std::uint64_t instant) {
  std::unique_lock g(index.lock_);
  record_instant_locked(index, commit_version, instant);
}

void timeline_index_append_with_instant(TimelineIndex& index, std::uint64_t commit_version, std::uint64_t timestamp,
                                        std::uint64_t instant) {
  std::unique_lock g(index.lock_);
  auto& entries = index.entries_;
  const bool fresh = entries.empty() || commit_version > entries.version(entries.size() - 1);
  if (!fresh || instant == 0) {
    // Both calls below take this lock themselves, and it cannot be taken twice by one thread.
    // Another writer may run between them, which is fine as each looks the version up anew.
    g.unlock();
    timeline_index_append(index, commit_version, timestamp);
    if (instant != 0) timeline_index_record(index, commit_version, instant);
    return;
  }
  // A new last entry: no cached tail or sealed chunk can hold it yet, and it
  // lies past every settled entry, so nothing recorded earlier changes.
  if (!entries.empty() && timestamp < entries.timestamp(entries.size() - 1)) index.timestamps_monotone_ = false;
  entries.push_back(TimelineSlot{commit_version, timestamp, instant});
}

TimelineLookup timeline_index_lookup(const TimelineIndex& index, std::uint64_t commit_version,
                                     std::optional<std::uint64_t> bound) {
  std::shared_lock g(index.lock_);
  if (!index.complete_) return {};
  const auto& entries = index.entries_;
  // Past the newest entry the index cannot tell, so it gives the default result instead of Absent.
  // With versions 1, 3, 5: asking for 4 gives Absent, 6 the default, and 5 under bound 3 Absent.
  if (entries.empty() ? commit_version != 0 : commit_version > entries.version(entries.size() - 1)) return {};
  auto pos = find_version(entries, index.considered_prefix(bound), commit_version);
  if (!pos) return {TimelineLookupKind::Absent, 0};
  return {TimelineLookupKind::Found, entries.timestamp(*pos)};
}

// The same rule as `resolve_timestamp` for a plain list, which the caller must have sorted by
// timestamp, then version.
TimestampResolution resolve_timestamp_in(std::span<const TimelineEntry> by_timestamp, std::uint64_t timestamp) {
  if (by_timestamp.empty()) return {TimestampPosition::Empty, std::nullopt};
  if (timestamp < by_timestamp.front().timestamp) return {TimestampPosition::BeforeEarliest, std::nullopt};
  const std::size_t above =
      first_above(by_timestamp.size(), timestamp, [&](std::size_t i) { return by_timestamp[i].timestamp; });
  const auto position = timestamp > by_timestamp.back().timestamp ? TimestampPosition::AfterLatest
                                                                  : TimestampPosition::Found;
  return {position, by_timestamp[above - 1]};
}

std::optional<TimestampResolution> timeline_index_lookup_timestamp(const TimelineIndex& index,
                                                                   std::uint64_t timestamp,
                                                                   std::optional<std::uint64_t> bound) {
  std::shared_lock g(index.lock_);
  // The binary search needs ascending timestamps. The flag covers the whole index, so a backward
  // step beyond the bound also yields no answer.
  if (!index.complete_ || !index.timestamps_monotone_) return std::nullopt;
  const std::size_t n = index.considered_prefix(bound);
  return resolve_timestamp(index.entries_, n, timestamp);
}

// Calls `start` once with the count, then `each` in version order, all under the shared lock; the
// callbacks must not call anything that locks this index. When it returns false, neither was
// called.
bool timeline_index_visit(const TimelineIndex& index, std::optional<std::uint64_t> bound,
                          FunctionRef<void(std::size_t)> start, FunctionRef<void(const TimelineEntry&)> each) {
  std::shared_lock g(index.lock_);
  if (!index.complete_) return false;
  const std::size_t n = index.considered_prefix(bound);
  start(n);
  for (std::size_t i = 0; i < n; ++i) each(entry_of(index.entries_.at(i)));
  return true;
}

std::optional<std::vector<TimelineEntry>> timeline_index_entries(const TimelineIndex& index,
                                                                 std::optional<std::uint64_t> bound) {
  std::vector<TimelineEntry> out;
  if (!timeline_index_visit(
          index, bound, [&](std::size_t count) { out.reserve(count); },
          [&](const TimelineEntry& e) { out.push_back(e); })) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<TimelineEntry>> timeline_index_entries_through(const TimelineIndex& index,
                                                                         std::uint64_t commit_version) {
  return timeline_index_entries(index, commit_version);
}

std::optional<TimelineIndexSummary> timeline_index_summary(const TimelineIndex& index,
                                                           std::optional<std::uint64_t> bound) {
  std::shared_lock g(index.lock_);
  if (!index.complete_) return std::nullopt;
  const std::size_t n = index.considered_prefix(bound);
  TimelineIndexSummary s;
  if (n == 0) return s;
  const auto& entries = index.entries_;
  s.first_version = entries.version(0);
  s.last_version = entries.version(n - 1);
  // With monotone timestamps the two ends are the extremes of any prefix; otherwise the whole
  // prefix has to be scanned.
  if (index.timestamps_monotone_) {
    s.earliest_timestamp = entries.timestamp(0);
    s.latest_timestamp = entries.timestamp(n - 1);
    return s;
  }
  std::uint64_t low = entries.timestamp(0);
  std::uint64_t high = low;
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint64_t t = entries.timestamp(i);
    low = std::min(low, t);
    high = std::max(high, t);
  }
  s.earliest_timestamp = low;
  s.latest_timestamp = high;
  return s;
}

// Expects undated commits, if any, to come before all dated ones; an undated one after the first
// dated one gives MixedDating. The prefix is scanned linearly because instants may go backwards.
std::optional<DatedSuffixOutcome> timeline_dated_suffix(const TimelineIndex& index, std::uint64_t instant,
                                                        std::optional<std::uint64_t> bound) {
  std::shared_lock g(index.lock_);
  if (!index.complete_) return std::nullopt;
  const std::size_t n = index.considered_prefix(bound);
  const auto& entries = index.entries_;
  std::size_t first = 0;
  while (first < n && entries.instant(first) == 0) ++first;
  if (first == n) return DatedSuffixOutcome{DatedSuffixPosition::NoDatedCommits, std::nullopt};
  std::uint64_t largest = 0;
  for (std::size_t k = first; k < n; ++k) {
    const std::uint64_t at = entries.instant(k);
    if (at == 0) return DatedSuffixOutcome{DatedSuffixPosition::MixedDating, std::nullopt};
    largest = std::max(largest, at);
  }
  // Compared with the largest instant, not the last one, yet the entry returned is the last of the
  // prefix.
  if (instant > largest) return DatedSuffixOutcome{DatedSuffixPosition::AfterLatestDated, entry_of(entries.at(n - 1))};
  if (entries.instant(first) > instant) {
    return DatedSuffixOutcome{first != 0 ? DatedSuffixPosition::BeforeFirstDatedUndatedEarlier
                                         : DatedSuffixPosition::BeforeFirstDated,
                              std::nullopt};
  }
  // Instants are not assumed ordered: stop at the first later instant.
  std::size_t kept = first;
  for (std::size_t k = first; k < n; ++k) {
    // With instants 100, 120, 110 and a request for 115, this stops at 120 and keeps the entry at
    // 100, although 110 would also qualify.
    if (entries.instant(k) > instant) break;
    kept = k;
  }
  return DatedSuffixOutcome{DatedSuffixPosition::Found, entry_of(entries.at(kept))};
}

std::optional<std::vector<std::optional<std::uint64_t>>> timeline_commit_instants(
    const TimelineIndex& index, std::span<const std::uint64_t> versions, std::optional<std::uint64_t> bound) {
  std::shared_lock g(index.lock_);
  if (!index.complete_) return std::nullopt;
  const std::size_t n = index.considered_prefix(bound);
  std::vector<std::optional<std::uint64_t>> out;
  out.reserve(versions.size());
  // Answers keep the order and length of `versions`. A version not found and one without an
  // instant both give an empty answer.
  for (std::uint64_t v : versions) {
    auto pos = find_version(index.entries_, n, v);
    out.push_back(pos ? entry_of(index.entries_.at(*pos)).instant : std::nullopt);
  }
  return out;
}

std::optional<TimelineCheckpointDelta> timeline_checkpoint_delta(const TimelineIndex& index,
                                                                 std::uint64_t watermark) {
  // Exclusive although the index is const, because `settled_` is updated below.
  std::unique_lock g(index.lock_);
  if (!index.complete_) return std::nullopt;
  const auto& entries = index.entries_;
  const std::size_t n = index.considered_prefix(watermark);
  // Kept as a maximum, so a later checkpoint with a lower watermark does not unsettle entries
  // already handed out.
  index.settled_ = std::max(index.settled_, n);
  const std::size_t full = n / kTimelineChunkEntries;
  // Splits the prefix into sealed chunks to reuse, full chunks to write and a remainder. Five full
  // chunks and 10 more entries, with three sealed, give three references, two new chunks and a
  // tail of 10.
  const std::size_t reuse = std::min(full, index.sealed_.size());
  TimelineCheckpointDelta delta;
  delta.generation = index.generation_;
  delta.reusable.assign(index.sealed_.begin(), index.sealed_.begin() + static_cast<std::ptrdiff_t>(reuse));
  for (std::size_t c = reuse; c < full; ++c) {
    delta.new_chunks.push_back(entries_of(entries, c * kTimelineChunkEntries, (c + 1) * kTimelineChunkEntries));
  }
  const std::size_t tail_start = full * kTimelineChunkEntries;
  if (n > tail_start) {
    const auto& cached = index.cached_tail_;
    // Matching ends and count are enough: versions strictly ascend, and merges and newly recorded
    // instants drop the cached tail.
    if (cached && cached->first_version == entries.version(tail_start) &&
        cached->last_version == entries.version(n - 1) && cached->entry_count == n - tail_start) {
      delta.tail = *cached;
    } else {
      delta.tail = entries_of(entries, tail_start, n);
    }
  }
  return delta;
}

std::optional<std::vector<TimelineEntry>> timeline_index_positions(const TimelineIndex& index, std::size_t from,
                                                                   std::size_t to) {
  std::shared_lock g(index.lock_);
  // `to` is exclusive and may equal the size; an empty range gives an empty list, not a missing
  // one.
  if (!index.complete_ || from > to || to > index.entries_.size()) return std::nullopt;
  return entries_of(index.entries_, from, to);
}

void timeline_adopt_published_segments(TimelineIndex& index, std::uint64_t generation,
                                       std::vector<TimelineSegmentRef> refs,
                                       std::optional<TimelineSegmentRef> tail) {
  std::unique_lock g(index.lock_);
  // Refuses references cut before a merge or a change to a settled entry. A list shorter than the
  // sealed one is refused too, so a checkpoint that covered less cannot discard chunks already
  // known.
  if (!index.complete_ || index.generation_ != generation || refs.size() < index.sealed_.size()) return;
  // Replaces the list whole, so `refs` must start at chunk 0 and include the reused references.
  index.sealed_ = std::move(refs);
  index.cached_tail_ = std::move(tail);
}

}  // namespace velmor::storage
