/*
 * Encodes each commit's timeline facts as two rows, one found by version and one by timestamp, and
 * checks such rows when they are read back. The facts are stored redundantly, in the key, the
 * value and the row's own fields, and validation demands that all copies agree. Checking a whole
 * branch first validates each row alone, then pairs the two kinds by version, and builds the
 * timeline only if neither kind has an entry the other lacks.
 */
#include "storage/commit/durable_timeline_rows.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace velmor::storage {

namespace {

using C = CommitRuntimeError;

// The closing zero byte is part of the prefix, which makes this one 6 bytes long and the next one
// 7. The offsets used in validation follow from these lengths.
constexpr std::uint8_t kTimestampPrefix[] = {'t', 's', '-', 'v', '1', 0};
constexpr std::uint8_t kVersionPrefix[] = {'v', 'e', 'r', '-', 'v', '1', 0};
// 6 bytes of prefix, 8 of timestamp and 8 of version make 22; the version key has 7 and 8, so 15.
constexpr std::size_t kTimestampKeyLen = 22;
constexpr std::size_t kVersionKeyLen = 15;

// The highest byte goes first, so comparing keys byte by byte orders them as the numbers do: 255
// ends in 00 FF and sorts before 256, which ends in 01 00.
void put_be64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Reads eight bytes without a bounds check, so callers must have checked the length first.
std::uint64_t get_be64(const Bytes& in, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | in[at + i];
  return v;
}

template <std::size_t N>
bool starts_with(const Bytes& key, const std::uint8_t (&prefix)[N]) {
  // The size test comes first so that the comparison never reads past a short key.
  return key.size() >= N && std::memcmp(key.data(), prefix, N) == 0;
}

StorageRow timeline_row(const BranchId& branch, Bytes key, Bytes value, CommitVersion version, Timestamp timestamp) {
  StorageRow row;
  row.key = PhysicalKey{branch, kTimelineSpaceName, kTimelineStorageSpace, std::move(key)};
  row.value = std::move(value);
  row.commit_version = version.value;
  row.timestamp = timestamp.value;
  return row;
}

std::unexpected<C> invalid(StaticText reason) { return std::unexpected(C{C::InvalidTimelineFact{reason}}); }
std::unexpected<C> conflict(StaticText reason) { return std::unexpected(C{C::TimelineConflict{reason}}); }

// Inserts `fact` keyed by version: an identical duplicate counts once, a
// different one is a conflict.
std::expected<void, C> insert_fact(std::map<std::uint64_t, TimelineFact>& map, const TimelineFact& fact,
                                   StaticText conflict_reason) {
  // An existing entry is not overwritten, so the first fact stays and the new one is compared with
  // it. The version needs no comparison, being the map key.
  auto [it, inserted] = map.emplace(fact.commit_version.value, fact);
  if (!inserted && (it->second.branch != fact.branch || it->second.timestamp != fact.timestamp)) {
    return conflict(conflict_reason);
  }
  return {};
}

}  // namespace

StorageRow timeline_version_row(const BranchId& branch, CommitVersion version, Timestamp timestamp) {
  Bytes key(std::begin(kVersionPrefix), std::end(kVersionPrefix));
  put_be64(key, version.value);
  Bytes value;
  put_be64(value, timestamp.value);
  return timeline_row(branch, std::move(key), std::move(value), version, timestamp);
}

// The timestamp leads, so keys sort by time, and the version after it keeps commits of the same
// timestamp apart: versions 5 and 6 at timestamp 900 get two distinct keys.
StorageRow timeline_timestamp_row(const BranchId& branch, CommitVersion version, Timestamp timestamp) {
  Bytes key(std::begin(kTimestampPrefix), std::end(kTimestampPrefix));
  put_be64(key, timestamp.value);
  put_be64(key, version.value);
  Bytes value;
  put_be64(value, version.value);
  return timeline_row(branch, std::move(key), std::move(value), version, timestamp);
}

// Lengths are checked before any number is decoded, because the decoding and the comparison of key
// with value rely on them.
std::expected<TimelineFact, CommitRuntimeError> validate_timeline_row(const StorageRow& row) {
  if (row.key.storage_space != kTimelineStorageSpace) return invalid("timeline row uses the wrong storage space");
  if (row.key.space != kTimelineSpaceName) return invalid("timeline row uses the wrong physical key space");
  if (row.is_tombstone) return invalid("timeline row must be a put row");
  if (row.expiry != 0) return invalid("timeline row must not expire");
  if (row.commit_version == 0) return invalid("timeline row version must be nonzero");
  const Bytes& key = row.key.user_key;
  if (key.size() < 6) return invalid("timeline row has unknown key prefix");
  // Filled from the row's own fields; it is returned only after key and value have been found to
  // agree with them.
  TimelineFact fact{row.key.branch_id, CommitVersion{row.commit_version}, Timestamp{row.timestamp},
                    TimelineFact::Kind::TimestampRow};
  if (starts_with(key, kTimestampPrefix)) {
    if (key.size() != kTimestampKeyLen) return invalid("timestamp timeline key has invalid length");
    if (row.value.size() != 8) return invalid("timeline value has invalid length");
    // The version starts at byte 14, after 6 bytes of prefix and 8 of timestamp. With both lengths
    // checked, exactly eight bytes remain in the key to compare with the value.
    if (!std::equal(row.value.begin(), row.value.end(), key.begin() + 14)) {
      return invalid("timestamp timeline key and value disagree");
    }
    if (get_be64(key, 14) != row.commit_version) return invalid("timestamp timeline row version disagrees with key");
    if (get_be64(key, 6) != row.timestamp) return invalid("timestamp timeline row timestamp disagrees with key");
    return fact;
  }
  // Six bytes suffice for the timestamp prefix but not for the version prefix, which has seven.
  if (key.size() == 6) return invalid("timeline row has unknown key prefix");
  if (starts_with(key, kVersionPrefix)) {
    if (key.size() != kVersionKeyLen) return invalid("version timeline key has invalid length");
    if (row.value.size() != 8) return invalid("timeline value has invalid length");
    if (get_be64(key, 7) != row.commit_version) return invalid("version timeline row version disagrees with key");
    // Here the value carries the timestamp, unlike the timestamp row, whose value repeats the
    // version.
    if (get_be64(row.value, 0) != row.timestamp) return invalid("version timeline row timestamp disagrees with value");
    fact.kind = TimelineFact::Kind::VersionRow;
    return fact;
  }
  return invalid("timeline row has unknown key prefix");
}

// Rows of other branches or storage spaces are passed over, but one malformed timeline row of this
// branch fails the whole call.
std::expected<BranchTimeline, CommitRuntimeError> validate_timeline_facts(const BranchId& branch,
                                                                          std::span<const StorageRow> rows) {
  std::map<std::uint64_t, TimelineFact> by_timestamp_row;
  std::map<std::uint64_t, TimelineFact> by_version_row;
  // Facts are gathered before any is inserted, so a malformed row is reported ahead of a conflict,
  // wherever it stands in the input.
  std::vector<TimelineFact> timestamp_facts;
  std::vector<TimelineFact> version_facts;
  for (const StorageRow& row : rows) {
    if (row.key.branch_id != branch || row.key.storage_space != kTimelineStorageSpace) continue;
    auto fact = validate_timeline_row(row);
    if (!fact) return std::unexpected(fact.error());
    (fact->kind == TimelineFact::Kind::TimestampRow ? timestamp_facts : version_facts).push_back(*fact);
  }
  // Timestamp rows are keyed by version here, which exposes one version at two times: version 5 at
  // 900 and at 950 have different row keys but collide in this map.
  for (const auto& fact : timestamp_facts) {
    if (auto ok = insert_fact(by_timestamp_row, fact, "conflicting duplicate timestamp timeline fact"); !ok) {
      return std::unexpected(ok.error());
    }
  }
  for (const auto& fact : version_facts) {
    if (auto ok = insert_fact(by_version_row, fact, "conflicting duplicate version timeline fact"); !ok) {
      return std::unexpected(ok.error());
    }
  }
  for (const auto& [version, fact] : by_timestamp_row) {
    auto other = by_version_row.find(version);
    if (other == by_version_row.end()) return invalid("timestamp timeline fact is missing version index");
    if (other->second.branch != fact.branch || other->second.timestamp != fact.timestamp) {
      return conflict("timeline indexes disagree for a commit version");
    }
  }
  // The first loop has already compared the facts of shared versions, so only presence is left to
  // check. After both loops the two maps hold the same versions, and either could supply the
  // entries.
  for (const auto& [version, fact] : by_version_row) {
    if (!by_timestamp_row.contains(version)) return invalid("version timeline fact is missing timestamp index");
  }
  std::vector<BranchTimelineEntry> entries;  // ascending by version (map order)
  entries.reserve(by_version_row.size());
  for (const auto& [version, fact] : by_version_row) {
    entries.push_back(BranchTimelineEntry{fact.branch, fact.commit_version, fact.timestamp});
  }
  return build_branch_timeline(branch, std::move(entries));
}

}  // namespace velmor::storage
