/*
 * Turns runs of commit entries into checksummed segment bytes and back, and does the same for the
 * snapshot section that lists references to those segments. Both encoders validate before they
 * write, and both decoders apply the same rules to what they read, so order and range rules hold
 * on either side. Segment bytes go through one checker; the decoder that builds entries calls it
 * first and then copies from its view. A loaded segment is tied to its reference by rebuilding the
 * reference from the segment and comparing the two.
 */
#include "storage/format/timeline_segment.h"

#include "core/saturating.h"
#include "storage/base/byte_io.h"
#include "storage/base/outside_heap.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {
namespace {

using F = StorageFormatError;
constexpr StaticText kSectionFormat = "snapshot_timeline_segments_section";

// Order is tested over the whole run before zero is looked for, so {5, 0} reports an order error
// and {0, 5} a version error. Equal neighbours fail too, which rules out duplicates.
std::expected<void, StorageFormatError> check_entries(const std::vector<TimelineSegmentEntry>& entries) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i - 1].commit_version >= entries[i].commit_version) {
      return std::unexpected(F::InvalidValue{"timeline_entry_order"});
    }
  }
  for (const auto& e : entries) {
    if (e.commit_version == 0) return std::unexpected(F::InvalidValue{"timeline_commit_version"});
  }
  return {};
}

bool ref_valid(const StoredTimelineSegmentRef& r) {
  if (r.entry_count < 1 || r.entry_count > kMaxTimelineSegmentEntries) return false;
  if (r.first_commit_version < 1 || r.first_commit_version > r.last_commit_version) return false;
  if (r.sealing_snapshot_id == 0) return false;
  // Strictly ascending versions mean n entries span at least n - 1. Three entries from 10 to 12
  // pass (2 >= 2), while 10 to 11 fails (1 >= 2). The earlier tests keep both subtractions from
  // wrapping.
  return r.last_commit_version - r.first_commit_version >= std::uint64_t{r.entry_count} - 1;
}

}  // namespace

std::expected<Bytes, StorageFormatError> encode_timeline_segment(const std::vector<TimelineSegmentEntry>& entries) {
  if (entries.empty() || entries.size() > kMaxTimelineSegmentEntries) {
    return std::unexpected(F::InvalidLength{"timeline_segment_entry_count"});
  }
  if (auto ok = check_entries(entries); !ok) return std::unexpected(ok.error());
  Bytes out;
  // 32 header bytes, 24 per entry and 4 for the checksum.
  reserve_outside_heap(out, 36 + 24 * entries.size());  // 1.5 MiB for a full run
  put_bytes(out, view_of("TLSG"));
  put_u32_le(out, 1);
  put_u32_le(out, static_cast<std::uint32_t>(entries.size()));
  put_u32_le(out, 0);
  // The entries are known to be non-empty and ascending here, so front and back are the lowest and
  // highest version.
  put_u64_le(out, entries.front().commit_version);
  put_u64_le(out, entries.back().commit_version);
  for (const auto& e : entries) {
    put_u64_le(out, e.commit_version);
    put_u64_le(out, e.commit_timestamp);
    put_u64_le(out, e.committed_at.value_or(0));
  }
  // Has to come last: the checker takes the final four bytes as the checksum of everything before
  // them.
  append_crc32(out);
  return out;
}

std::expected<CheckedTimelineSegment, StorageFormatError> check_timeline_segment_bytes(BytesView bytes) {
  const std::uint64_t n = bytes.size();
  // This minimum keeps the fixed header reads and the checksum read below inside the buffer.
  if (n < 36) return std::unexpected(F::InsufficientBytes{"timeline_segment", 36, n});
  const std::uint8_t* p = bytes.data();
  const std::uint32_t stored = get_u32_le(p + n - 4);
  const std::uint32_t computed = crc32_of(bytes.first(n - 4));
  // The checksum is compared before the header is interpreted, so a damaged magic or version field
  // shows up as a checksum mismatch.
  if (stored != computed) return std::unexpected(F::ChecksumMismatch{"timeline_segment", stored, computed});
  if (!std::equal(p, p + 4, "TLSG")) return std::unexpected(F::InvalidMagic{"timeline_segment"});
  const std::uint32_t version = get_u32_le(p + 4);
  if (version != 1) return std::unexpected(F::FutureFormat{"timeline_segment", version, 1});
  const std::uint32_t count = get_u32_le(p + 8);
  if (count < 1 || count > kMaxTimelineSegmentEntries) {
    return std::unexpected(F::InvalidLength{"timeline_segment_entry_count"});
  }
  if (get_u32_le(p + 12) != 0) return std::unexpected(F::InvalidValue{"timeline_segment_reserved"});
  // The length must match exactly; two entries need 84 bytes. The entry reads below rely on this,
  // as they make no bounds checks of their own.
  if (n - 36 != 24ull * count) return std::unexpected(F::InvalidLength{"timeline_segment_entries"});
  CheckedTimelineSegment out;
  out.entries = p + 32;
  out.entry_count = count;
  out.segment_crc = stored;
  // Strictly ascending versions leave only the first one able to be 0.
  std::uint64_t previous = get_u64_le(out.entries);
  for (std::uint32_t i = 1; i < count; ++i) {
    const std::uint64_t v = get_u64_le(out.entries + 24 * i);
    if (previous >= v) return std::unexpected(F::InvalidValue{"timeline_entry_order"});
    previous = v;
  }
  out.first_commit_version = get_u64_le(out.entries);
  // After the loop `previous` holds the version of the last entry; with a single entry the loop is
  // skipped and first equals last.
  out.last_commit_version = previous;
  if (out.first_commit_version == 0) return std::unexpected(F::InvalidValue{"timeline_commit_version"});
  // The header repeats the range, so it is compared with the entries themselves and the returned
  // range comes from them.
  if (get_u64_le(p + 16) != out.first_commit_version || get_u64_le(p + 24) != out.last_commit_version) {
    return std::unexpected(F::InvalidValue{"timeline_segment_version_range"});
  }
  return out;
}

// The checked view points into `bytes`, and the entries are copied out of it, so the result
// doesn't depend on the buffer afterwards.
std::expected<DecodedTimelineSegment, StorageFormatError> decode_timeline_segment_bytes(BytesView bytes) {
  auto checked = check_timeline_segment_bytes(bytes);
  if (!checked) return std::unexpected(std::move(checked.error()));
  DecodedTimelineSegment out;
  out.entries.reserve(checked->entry_count);
  for (std::uint32_t i = 0; i < checked->entry_count; ++i) {
    const CheckedTimelineSegment::Entry e = checked->entry(i);
    out.entries.push_back(TimelineSegmentEntry{e.commit_version, e.commit_timestamp,
                                               e.committed_at != 0 ? std::optional(e.committed_at) : std::nullopt});
  }
  out.segment_crc = checked->segment_crc;
  return out;
}

std::expected<void, SnapshotStoreError> check_timeline_segment_ref(const ObjectName& object,
                                                                   const StoredTimelineSegmentRef& ref,
                                                                   std::uint32_t name_ordinal,
                                                                   const DecodedTimelineSegment& segment) {
  // The snapshot id is copied from `ref`, so it can't cause a mismatch; the ordinal comes from the
  // caller and the rest from the segment. An empty segment gives versions 0, as front and back
  // need an element.
  const StoredTimelineSegmentRef rebuilt{ref.sealing_snapshot_id,
                                   name_ordinal,
                                   static_cast<std::uint32_t>(segment.entries.size()),
                                   segment.entries.empty() ? 0 : segment.entries.front().commit_version,
                                   segment.entries.empty() ? 0 : segment.entries.back().commit_version,
                                   segment.segment_crc};
  if (!(rebuilt == ref)) {
    return std::unexpected(SnapshotStoreError::Decode{object, ref.sealing_snapshot_id,
                                                      F::InvalidValue{"timeline_segment_ref_mismatch"}});
  }
  return {};
}

std::expected<void, SnapshotStoreError> check_timeline_segment_ref(const ObjectName& object,
                                                                   const StoredTimelineSegmentRef& ref,
                                                                   std::uint32_t name_ordinal,
                                                                   const CheckedTimelineSegment& segment) {
  // The checked form already carries its count and range, so no entry is read again.
  const StoredTimelineSegmentRef rebuilt{ref.sealing_snapshot_id, name_ordinal,
                                         segment.entry_count,     segment.first_commit_version,
                                         segment.last_commit_version, segment.segment_crc};
  if (!(rebuilt == ref)) {
    return std::unexpected(SnapshotStoreError::Decode{object, ref.sealing_snapshot_id,
                                                      F::InvalidValue{"timeline_segment_ref_mismatch"}});
  }
  return {};
}

std::expected<void, StorageFormatError> validate_timeline_segment_groups(
    const std::vector<TimelineSegmentGroup>& groups) {
  for (std::size_t i = 1; i < groups.size(); ++i) {
    // Strict byte order of branch ids also means that a branch can't appear in two groups.
    if (compare_bytes(groups[i - 1].branch_id.bytes(), groups[i].branch_id.bytes()) >= 0) {
      return std::unexpected(F::InvalidValue{"timeline_segment_group_order"});
    }
  }
  std::uint64_t total = 0;
  // Saturating keeps a huge sum from wrapping round to a value under the limit.
  for (const auto& g : groups) total = saturating_add(total, g.refs.size());
  if (total > kMaxTimelineSegmentRefs) return std::unexpected(F::InvalidLength{"timeline_segment_ref_count"});
  for (const auto& g : groups) {
    for (std::size_t i = 0; i < g.refs.size(); ++i) {
      const auto& r = g.refs[i];
      const bool last = i + 1 == g.refs.size();
      // Only the last reference of a group may be partly filled: counts 65536, 65536, 10 pass,
      // while 10, 65536 fails at the first. A group without references passes.
      if (!ref_valid(r) || (!last && r.entry_count != kMaxTimelineSegmentEntries)) {
        return std::unexpected(F::InvalidValue{"timeline_segment_ref"});
      }
    }
    for (std::size_t i = 1; i < g.refs.size(); ++i) {
      // Ranges may leave gaps but not touch: after a range ending at 70000, the next must start at
      // 70001 or later.
      if (g.refs[i - 1].last_commit_version >= g.refs[i].first_commit_version) {
        return std::unexpected(F::InvalidValue{"timeline_segment_ref_order"});
      }
    }
  }
  return {};
}

std::expected<SnapshotSection, StorageFormatError> encode_timeline_segments_section(
    const std::vector<TimelineSegmentGroup>& groups) {
  if (auto ok = validate_timeline_segment_groups(groups); !ok) return std::unexpected(ok.error());
  if (groups.size() > 0xFFFFFFFFull) return std::unexpected(F::InvalidLength{"timeline_segment_group_count"});
  SnapshotSection s;
  s.kind = static_cast<std::uint8_t>(SnapshotSectionKind::TimelineSegments);
  put_u32_le(s.payload, static_cast<std::uint32_t>(groups.size()));
  for (const auto& g : groups) {
    if (g.refs.size() > 0xFFFFFFFFull) return std::unexpected(F::InvalidLength{"timeline_segment_ref_count"});
    put_bytes(s.payload, g.branch_id.bytes());
    put_u32_le(s.payload, static_cast<std::uint32_t>(g.refs.size()));
    for (const auto& r : g.refs) {
      put_u64_le(s.payload, r.sealing_snapshot_id);
      put_u32_le(s.payload, r.ordinal);
      put_u32_le(s.payload, r.entry_count);
      put_u64_le(s.payload, r.first_commit_version);
      put_u64_le(s.payload, r.last_commit_version);
      put_u32_le(s.payload, r.segment_crc);
      // A zero word brings the reference to 40 bytes, the size the decoder counts on.
      put_u32_le(s.payload, 0);
    }
  }
  return s;
}

std::expected<std::vector<TimelineSegmentGroup>, StorageFormatError> decode_timeline_segments_section(
    BytesView payload) {
  if (payload.size() < 4) return std::unexpected(F::InsufficientBytes{kSectionFormat, 4, payload.size()});
  ByteCursor c(payload);
  const std::uint32_t count = c.u32();
  std::vector<TimelineSegmentGroup> groups;
  std::uint64_t total = 0;
  // Nothing is reserved from `count`, which is still unchecked; an inflated value ends in an error
  // once fewer than 20 bytes remain, 16 for the id and 4 for the reference count.
  for (std::uint32_t g = 0; g < count; ++g) {
    if (c.remaining() < 20) return std::unexpected(F::InsufficientBytes{kSectionFormat, 20, c.remaining()});
    TimelineSegmentGroup group;
    std::array<std::uint8_t, 16> raw{};
    const BytesView id = c.take(16);
    std::copy(id.begin(), id.end(), raw.begin());
    group.branch_id = BranchId(raw);
    const std::uint32_t refs = c.u32();
    total += refs;
    if (total > kMaxTimelineSegmentRefs) return std::unexpected(F::InvalidLength{"timeline_segment_ref_count"});
    // Tested before the reserve, so the allocation is bounded by bytes really present; three
    // references need 120.
    if (c.remaining() < 40ull * refs) {
      return std::unexpected(F::InsufficientBytes{kSectionFormat, 40ull * refs, c.remaining()});
    }
    group.refs.reserve(refs);
    for (std::uint32_t i = 0; i < refs; ++i) {
      StoredTimelineSegmentRef r;
      r.sealing_snapshot_id = c.u64();
      r.ordinal = c.u32();
      r.entry_count = c.u32();
      r.first_commit_version = c.u64();
      r.last_commit_version = c.u64();
      r.segment_crc = c.u32();
      // This read also moves the cursor past the reserved word, so the next reference starts at
      // the right place.
      if (c.u32() != 0) return std::unexpected(F::InvalidValue{"timeline_segment_ref_reserved"});
      group.refs.push_back(r);
    }
    groups.push_back(std::move(group));
  }
  if (c.remaining() != 0) return std::unexpected(F::TrailingData{kSectionFormat, c.remaining()});
  // The loop checks only sizes and reserved words; group order, reference ranges and fill are
  // checked here, before anything is returned.
  if (auto ok = validate_timeline_segment_groups(groups); !ok) return std::unexpected(ok.error());
  return groups;
}

}  // namespace velmor::storage
