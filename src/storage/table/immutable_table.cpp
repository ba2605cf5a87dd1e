/*
 * Opens sorted table objects as readers and answers point reads, key-version lists and row cursors
 * from them. A reader holds its rows decoded in memory, or a lazy state that fetches data blocks
 * through a range source when a read needs them. Lazy reads go from index entry to frame, then to
 * payload and rows, and a frame enters the block cache after its decode succeeded. A source that
 * can show its whole object is checked at open and then searched in place through key tags and a
 * hash index. A lazy state can also be materialized once, after which new reads use those rows.
 */
#include "storage/table/immutable_table.h"

#include <algorithm>
#include <cstring>

#include "core/panic.h"
#include "core/saturating.h"
#include "storage/base/byte_io.h"
#include "storage/keys/byte_order.h"
#include "storage/keys/key_range.h"
#include "storage/keys/key_order.h"
#include "storage/table/frame_buffer_pool.h"
#include "storage/table/point_lookup.h"
#include "storage/table/scan_bounded_cursor.h"

namespace velmor::storage {
namespace {

using TRE = TableRuntimeError;

// Wraps a format error as the runtime error this file's functions return. It yields
// `std::unexpected` rather than a full result, so one helper serves functions with different value
// types.
std::unexpected<TableRuntimeError> decode_failed(StorageFormatError e) {
  return std::unexpected(TableRuntimeError{TRE::DecodeFormat{std::move(e)}});
}

// Reads an object through its backend, range by range. Plain reads are passed on as they are; the
// mapping is checked here, because its caller takes the mapped bytes as exactly the range it asked
// for.
class BackendRangeSource final : public TableRangeSource {
 public:
  explicit BackendRangeSource(TableObjectSource source) : source_(std::move(source)) {}
  std::expected<Bytes, TableRuntimeError> read_range(std::uint64_t offset, std::uint64_t length) const override {
    return read_table_object_range(source_, offset, length);
  }
  // Reads into the caller's buffer, which lets a block read reuse a pooled frame buffer instead of
  // allocating a new one.
  std::expected<void, TableRuntimeError> read_range_into(std::uint64_t offset, std::uint64_t length,
                                                         Bytes& out) const override {
    return read_table_object_range_into(source_, offset, length, out);
  }
  std::uint64_t byte_count() const override { return source_.byte_count; }
  std::optional<MappedObjectRange> map_range(std::uint64_t offset, std::uint64_t length) const override {
    // The length is compared with what remains after the offset, since `offset + length` could
    // wrap. In an object of 100 bytes, offset 90 with length 20 is refused because 20 is more than
    // the remaining 10.
    if (offset > source_.byte_count || length > source_.byte_count - offset) return std::nullopt;
    auto mapped = source_.backend->map_range(source_.object, offset, length);
    // A backend error, no mapping and a mapping of another length all become no mapping. The
    // caller then reads the range instead, so a mapping is an optimisation and not a source of
    // errors.
    if (!mapped || !*mapped || (*mapped)->bytes.size() != length) return std::nullopt;
    return std::move(**mapped);
  }

 private:
  TableObjectSource source_;
};

// Serves ranges of an object already held in memory. The shared pointer keeps the bytes alive as
// long as the source, so a view handed out stays valid while the source is held. `offers_views_`
// decides whether a reader may take the in-place path; without it the same bytes are copied out
// range by range.
class BytesRangeSource final : public TableRangeSource {
 public:
  BytesRangeSource(std::shared_ptr<const Bytes> bytes, bool offers_views)
      : bytes_(std::move(bytes)), offers_views_(offers_views) {}
  std::expected<Bytes, TableRuntimeError> read_range(std::uint64_t offset, std::uint64_t length) const override {
    auto view = checked_view(offset, length);
    if (!view) return std::unexpected(view.error());
    return Bytes(view->begin(), view->end());
  }
  std::uint64_t byte_count() const override { return bytes_->size(); }
  std::optional<BytesView> view_range(std::uint64_t offset, std::uint64_t length) const override {
    if (!offers_views_) return std::nullopt;
    auto view = checked_view(offset, length);
    if (!view) return std::nullopt;
    return *view;
  }

 private:
  // The one bounds check behind both the copying and the viewing read. The end is computed with an
  // overflow check first, because a wrapped sum would look small and pass the size comparison. A
  // range ending exactly at the object's end is accepted.
  std::expected<BytesView, TableRuntimeError> checked_view(std::uint64_t offset, std::uint64_t length) const {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, length, &end)) {
      return std::unexpected(TRE::SourceRead{"range end overflows", {}});
    }
    if (end > bytes_->size()) return std::unexpected(TRE::SourceRead{"range exceeds table object byte count", {}});
    return BytesView(*bytes_).subspan(offset, length);
  }

  std::shared_ptr<const Bytes> bytes_;
  bool offers_views_;
};

// First index entry whose last key is not below `key`.
std::size_t first_block_not_below(const std::vector<TableIndexEntry>& index, BytesView key) {
  // Entries ascend, so comparing last keys is enough. With last keys c, f and k, a search for d
  // answers 1, the block that holds d if the table does. A key above all last keys answers
  // `index.size()`, which callers must test before they use it as a position.
  auto it = std::lower_bound(index.begin(), index.end(), key, [](const TableIndexEntry& e, BytesView k) {
    return compare_bytes(e.last_key, k) < 0;
  });
  return static_cast<std::size_t>(it - index.begin());
}

// The first row at or above an internal key, or `rows.size()` when all are below it. The binary
// search depends on rows sorted by internal key; the rows a reader keeps had that order checked
// before they were stored.
std::size_t lower_bound_rows(const std::vector<KeyedRow>& rows, BytesView key) {
  auto it = std::lower_bound(rows.begin(), rows.end(), key,
                             [](const KeyedRow& r, BytesView k) { return compare_bytes(r.internal_key, k) < 0; });
  return static_cast<std::size_t>(it - rows.begin());
}

// The point search of rows held in memory.
PointReadOutcome filtered_rows_point_search(const std::vector<KeyedRow>& rows, const PointLookupRequest& request,
                                            const TableFilterState* filter) {
  // Counted before the filter is asked, so a table that the filter rules out still counts as
  // probed. The addition saturates, so the counter stops at its maximum instead of wrapping to a
  // small number.
  request.probe_count = saturating_add(request.probe_count, 1);
  PointReadOutcome out;
  const BytesView p = internal_key_physical_part(request.lookup_key);
  if (filter && bloom_may_contain(filter->filter, p) == BloomAnswer::Absent) return out;
  // The walk starts at the first row not below the lookup key and goes on through older versions
  // of the same physical key. Versions lie newest first, so the first row within both bounds is
  // the newest one allowed. With versions 9, 7 and 4 and a `max_version` of 8, a walk from the
  // first row passes 9 and returns 7.
  for (std::size_t i = lower_bound_rows(rows, request.lookup_key); i < rows.size(); ++i) {
    const KeyedRow& r = rows[i];
    out.rows_examined = saturating_add(out.rows_examined, 1);
    // An internal key is the physical key followed by 8 bytes, so a row belongs to the key only if
    // it starts with it and is exactly 8 bytes longer. The first row of another key ends the walk,
    // and by then it has been counted as examined.
    if (r.internal_key.size() < p.size() + 8 || !bytes_start_with(r.internal_key, p) ||
        r.internal_key.size() != p.size() + 8) {
      return out;
    }
    if (request.max_version && r.row.commit_version > *request.max_version) continue;
    if (request.max_timestamp && r.row.timestamp > *request.max_timestamp) continue;
    // The row is lent, not copied: the pointer leads into `rows`, so the outcome must not outlive
    // whoever owns them.
    out.kind = PointReadOutcome::Kind::Borrowed;
    out.borrowed = &r;
    return out;
  }
  return out;
}

// Points a key that names its table at one of the table's pieces. A walk
// that asks for block after block re-points one key, so the table's id is
// copied once, not once a block.
std::expected<void, TableRuntimeError> point_cache_key(TableBlockCacheKey& key, BlockCacheEntryKind kind,
                                                       std::uint64_t offset, std::uint32_t len,
                                                       std::uint64_t block_index) {
  // The fields are written only after the checks pass, so a rejected block leaves the key pointing
  // where it did. The block index must fit the key's 32-bit field, and a frame of length zero or
  // one whose end wraps is refused.
  if (block_index > 0xFFFFFFFFull) return std::unexpected(TRE::InvalidRange{"data_block_index"});
  if (len == 0) return std::unexpected(TRE::InvalidRange{"block_length"});
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, len, &end)) return std::unexpected(TRE::InvalidRange{"block_range"});
  key.entry_kind = kind;
  key.frame_offset = offset;
  key.frame_len = len;
  key.data_block_index = static_cast<std::uint32_t>(block_index);
  return {};
}

// Builds a full key for one piece of a table. The caller must have checked that `table_cache_id`
// is set. The kind is what separates a block's frame bytes from its entry offsets, which share the
// same offset, length and block index.
std::expected<TableBlockCacheKey, TableRuntimeError> cache_key(const LazyTableState& state, BlockCacheEntryKind kind,
                                                               std::uint64_t offset, std::uint32_t len,
                                                               std::uint64_t block_index) {
  TableBlockCacheKey key;
  key.table_cache_id = *state.table_cache_id;
  if (auto ok = point_cache_key(key, kind, offset, len, block_index); !ok) return std::unexpected(ok.error());
  return key;
}

// Stores offsets as cache bytes, four per offset in little-endian order. Three offsets become a
// value of 12 bytes, which is also what the cache is charged for them.
BlockCacheValue offsets_value(const std::vector<std::uint32_t>& offsets) {
  auto out = std::make_shared<Bytes>();
  out->reserve(offsets.size() * 4);
  for (std::uint32_t o : offsets) put_u32_le(*out, o);
  return out;
}

// The inverse of `offsets_value`. Bytes past the last multiple of four would be ignored, so the
// caller first checks that the size divides by four.
std::vector<std::uint32_t> offsets_of(const Bytes& bytes) {
  std::vector<std::uint32_t> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = get_u32_le(bytes.data() + 4 * i);
  return out;
}

// Searches one data block of a lazy table for a point read.
std::expected<DataBlockLookup, TableRuntimeError> search_block(const LazyTableState& state, const FrameRead& frame,
                                                               const TableIndexEntry& entry, std::uint64_t block_index,
                                                               const DataBlockProbe& probe) {
  const BytesView bytes = frame.bytes;
  // Three ways lead to the same lookup. Bytes read in place use the offsets taken at open. A frame
  // just read from the source is checked and searched in one pass. A cached frame skips the
  // checksum and uses cached offsets, or computes them when there are none.
  if (frame.in_place) {
    // Checked whole when the reader opened: only the search's own reads remain.
    auto decoded = decode_block_frame_unverified(bytes, BlockKind::Data);
    if (!decoded) return decode_failed(decoded.error());
    // `in_place_offsets` has one list per block and is filled only for an in-place table without a
    // search index. That is the only in-place case that comes here, since with an index
    // `table_point_read` does not call this function.
    auto found = find_in_data_block_by_offsets(decoded->payload(), state.in_place_offsets[block_index], probe);
    if (!found) return decode_failed(found.error());
    return std::move(*found);
  }
  const bool with_cache = state.table_cache_id && state.block_cache;
  if (!frame.from_cache) {
    // `frame` holds the bytes for the whole search: the payload needs no copy.
    auto decoded = decode_block_frame_view(bytes, BlockKind::Data);
    if (!decoded) return decode_failed(decoded.error());
    // The frame must fill the bytes read and have the length the index entry gives; otherwise
    // index and block disagree about where the block ends.
    if (decoded->frame_len() != bytes.size()) {
      return decode_failed(StorageFormatError::TrailingData{"immutable_table", bytes.size() - decoded->frame_len()});
    }
    if (bytes.size() != entry.block_frame_len) {
      return decode_failed(StorageFormatError::InvalidLength{"block_frame_len"});
    }
    // The walk that checks the block also notes where its entries start, so
    // the offsets a later hit searches by need no second pass.
    const bool keep_offsets = with_cache && state.fill_block_cache;
    // Offsets are collected only when they can be stored. A read without a cache, or one told not
    // to fill it, passes a null pointer instead.
    std::shared_ptr<Bytes> offsets = keep_offsets ? std::make_shared<Bytes>() : nullptr;
    auto found = find_in_data_block(entry, decoded->payload(), probe, offsets.get());
    if (!found) return decode_failed(found.error());
    // An empty list is not stored, since the cached path below takes an empty value for no answer.
    if (keep_offsets && !offsets->empty()) {
      // Caching the offsets is an optimisation: any failure here is dropped.
      if (auto key = cache_key(state, BlockCacheEntryKind::EntryOffsets, entry.block_offset, entry.block_frame_len,
                               block_index)) {
        // Taken before the call that moves `offsets` away, because the order in which a call's
        // arguments are evaluated is not fixed.
        const std::uint64_t charge = offsets->size();
        (void)state.block_cache->get_or_insert(std::move(*key), BlockCacheValue(std::move(offsets)), charge);
      }
    }
    return std::move(*found);
  }
  // From here on the frame came out of the cache, so its checksum is not computed again. The
  // offsets have a cache key of their own and can be missing while the frame is there.
  std::vector<std::uint32_t> offsets;
  bool have_offsets = false;
  std::optional<TableBlockCacheKey> offsets_key;
  if (with_cache) {
    if (auto key = cache_key(state, BlockCacheEntryKind::EntryOffsets, entry.block_offset, entry.block_frame_len,
                             block_index)) {
      offsets_key = std::move(*key);
      if (BlockCacheValue cached = state.block_cache->get_uncounted(*offsets_key)) {
        // A value that is empty or not a multiple of four bytes cannot be a list of offsets. It is
        // passed over and the offsets are computed from the block.
        if (!cached->empty() && cached->size() % 4 == 0) {
          offsets = offsets_of(*cached);
          have_offsets = true;
        }
      }
    }
  }
  if (!have_offsets) {
    auto decoded = decode_point_read_block(bytes);
    if (!decoded) return decode_failed(decoded.error());
    offsets = std::move(*decoded);
    if (offsets.empty()) return decode_failed(StorageFormatError::InvalidLength{"entry_offsets"});
    // Stored for the next hit on this block. The insert's result is dropped, since the offsets at
    // hand answer this read either way.
    if (offsets_key && state.fill_block_cache) {
      BlockCacheValue value = offsets_value(offsets);
      const std::uint64_t charge = value->size();
      (void)state.block_cache->get_or_insert(std::move(*offsets_key), std::move(value), charge);
    }
  }
  auto decoded = decode_block_frame_unverified(bytes, BlockKind::Data);
  if (!decoded) return decode_failed(decoded.error());
  if (decoded->frame_len() != bytes.size()) {
    return decode_failed(StorageFormatError::TrailingData{"immutable_table", bytes.size() - decoded->frame_len()});
  }
  if (bytes.size() != entry.block_frame_len) return decode_failed(StorageFormatError::InvalidLength{"block_frame_len"});
  auto found = find_in_data_block_by_offsets(decoded->payload(), offsets, probe);
  if (!found) return decode_failed(found.error());
  return std::move(*found);
}

// A data block's payload inside its frame: the checksum checked unless the
// bytes are trusted, the frame filling them, and its length the index entry's.
std::expected<DecodedFrame, TableRuntimeError> data_block_payload(const TableIndexEntry& e, BytesView bytes,
                                                                  bool trusted) {
  // The flag decides only whether the checksum is computed; the length checks below run in both
  // cases. Passing true fits where the same bytes passed a checksum before, as with a cached frame
  // or an object checked whole at open.
  auto decoded = trusted ? decode_block_frame_unverified(bytes, BlockKind::Data)
                         : decode_block_frame_view(bytes, BlockKind::Data);
  if (!decoded) return decode_failed(decoded.error());
  if (decoded->frame_len() != bytes.size()) {
    return decode_failed(StorageFormatError::TrailingData{"immutable_table", bytes.size() - decoded->frame_len()});
  }
  if (bytes.size() != e.block_frame_len) return decode_failed(StorageFormatError::InvalidLength{"block_frame_len"});
  return std::move(*decoded);
}

// Every row of a block whose bytes a checksum already covered (cached, or
// inside an object checked whole): framing, rows and agreement with the index
// entry, without the block checksum. The rows go to `rows` when given.
std::expected<void, TableRuntimeError> check_trusted_block(const TableIndexEntry& e, BytesView bytes,
                                                           std::vector<KeyedRow>* rows) {
  auto decoded = data_block_payload(e, bytes, true);
  if (!decoded) return std::unexpected(decoded.error());
  // The rows are checked even when `rows` is null, which is how an in-place table is checked at
  // open without keeping its rows. The row count and outermost keys must then match the index
  // entry, because searches choose blocks by those keys.
  auto block = check_data_block_rows(decoded->payload(), rows);
  if (!block) return decode_failed(block.error());
  if (auto ok = check_data_block_against_index_entry(e, block->row_count, BytesView(block->first_key),
                                                     BytesView(block->last_key));
      !ok) {
    return decode_failed(ok.error());
  }
  return {};
}

std::expected<std::vector<KeyedRow>, TableRuntimeError> trusted_block_rows(const TableIndexEntry& e,
                                                                           BytesView bytes) {
  std::vector<KeyedRow> rows;
  if (auto ok = check_trusted_block(e, bytes, &rows); !ok) return std::unexpected(ok.error());
  return rows;
}

// Puts a frame read from the source into the cache. Callers decode first and call this afterwards,
// so a frame that fails to decode does not become a hit, which point reads would take without a
// checksum. The cache gets a share of `frame.owner`, so `frame.bytes` stays valid. Without a
// pending key, as for a hit or an in-place read, it does nothing.
std::expected<void, TableRuntimeError> finish_pending_insert(const LazyTableState& state, FrameRead& frame) {
  if (!frame.pending_insert || !state.block_cache) return {};
  const std::uint64_t charge = frame.bytes.size();
  auto inserted = state.block_cache->get_or_insert(std::move(*frame.pending_insert), frame.owner, charge);
  // Cleared on failure too: the key has been moved out, and a second call must not insert again.
  frame.pending_insert.reset();
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// The tag of `key` after its first `skip` bytes.
std::uint64_t key_tag(BytesView key, std::size_t skip) {
  // Eight bytes read as a big-endian number compare as the bytes themselves do, so tags can stand
  // in for keys. The swap gives that order on a little-endian machine. A shorter rest is padded
  // with zeros below: "xyz" after 1 byte gives 0x797A000000000000. Different keys can share a tag,
  // so equal tags settle nothing.
  if (key.size() >= skip + 8) {
    std::uint64_t t = 0;
    std::memcpy(&t, key.data() + skip, 8);
    return __builtin_bswap64(t);
  }
  std::uint64_t t = 0;
  for (std::size_t i = 0; i < 8; ++i) t = (t << 8) | (skip + i < key.size() ? key[skip + i] : 0);
  return t;
}

// The tag of `key` after `prefix`, clamped for keys that do not begin with it.
std::uint64_t prefixed_tag(BytesView key, BytesView prefix) {
  // Keeps tags ascending with their keys even outside the prefix: a key sorting before the prefix
  // gets 0 and one sorting after it the maximum. With prefix "ab", the keys "a" and "aa" give 0,
  // "b" gives the maximum, and "abc" gives the tag of "c".
  const std::size_t head = std::min(key.size(), prefix.size());
  const int c = head == 0 ? 0 : std::memcmp(key.data(), prefix.data(), head);
  if (c < 0 || (c == 0 && key.size() < prefix.size())) return 0;
  if (c > 0) return UINT64_MAX;
  return key_tag(key, prefix.size());
}

// The number of leading bytes two keys share, at most `cap`. What the first and last of a sorted
// run share is shared by every key between them, which is why comparing just two keys is enough
// for a block.
std::size_t common_prefix_len(BytesView a, BytesView b, std::size_t cap) {
  std::size_t n = 0;
  while (n < cap && n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// The first position whose key is not below `seek`, among positions whose
// tags ascend with their keys: the tags narrow it to the run equal to the
// seek key's tag, and keys are compared only inside that run.
template <typename Tag, typename KeyAt>
std::expected<std::size_t, StorageFormatError> tagged_lower_bound(std::span<const Tag> tags, Tag tag, BytesView seek,
                                                                  KeyAt&& key_at) {
  // With tags 1, 4, 4, 4, 9 and tag 4, the run is positions 1 to 3. When the tag is absent the run
  // is empty and no key is read: tag 5 answers position 4 at once. When every key of the run is
  // below `seek`, the answer is the position after the run, whose greater tag means a greater key.
  std::size_t lo = static_cast<std::size_t>(std::lower_bound(tags.begin(), tags.end(), tag) - tags.begin());
  std::size_t hi = static_cast<std::size_t>(std::upper_bound(tags.begin() + lo, tags.end(), tag) - tags.begin());
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    std::expected<BytesView, StorageFormatError> key = key_at(mid);
    if (!key) return std::unexpected(key.error());
    if (compare_bytes(*key, seek) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The payload is recorded as an offset and a length into the object, so reaching a block's entries
// needs no frame decode.
BytesView in_place_payload(const InPlaceSearchIndex& ix, std::size_t block) {
  return ix.object.subspan(ix.block_payload[block], ix.payload_len[block]);
}

std::span<const std::uint32_t> in_place_block_offsets(const InPlaceSearchIndex& ix, std::size_t block) {
  // `block_start` holds one value more than there are blocks, the total number of entries, so the
  // last block needs no special case. With starts 0, 3 and 7, block 0 owns entries 0 to 2 and
  // block 1 entries 3 to 6.
  const std::uint32_t b = ix.block_start[block];
  return std::span<const std::uint32_t>(ix.entry_offsets).subspan(b, ix.block_start[block + 1] - b);
}

// The index of a table whose blocks were checked at open; none when a block
// is compressed (its payload is not in place) or the table has more entries
// than 32-bit positions reach.
std::expected<std::unique_ptr<const InPlaceSearchIndex>, TableRuntimeError> build_in_place_index(
    const TableLayout& layout, BytesView whole) {
  // A null pointer is an answer here and not an error: the caller then keeps plain offsets per
  // block. Errors are kept for blocks that do not decode or whose entries do not add up.
  auto ix = std::make_unique<InPlaceSearchIndex>();
  const std::vector<TableIndexEntry>& index = layout.index;
  const std::size_t blocks = index.size();
  // The prefix of the keys between the first and last few blocks: a table
  // whose outermost keys belong to other spaces still tags the bulk well.
  const std::size_t edge = blocks / 32;
  // With 100 blocks `edge` is 3, so the prefix comes from block 3's first key and block 96's last
  // key. Below 32 blocks `edge` is 0 and the table's outermost keys are used.
  const BytesView low = index[edge].first_key;
  const BytesView high = index[blocks - 1 - edge].last_key;
  ix->prefix.assign(low.begin(), low.begin() + common_prefix_len(low, high, low.size()));
  ix->object = whole;
  ix->block_payload.reserve(blocks);
  ix->payload_len.reserve(blocks);
  ix->last_tags.reserve(blocks);
  ix->first_tags.reserve(blocks);
  ix->block_common.reserve(blocks);
  ix->block_start.reserve(blocks + 1);
  std::uint64_t entries = 0;
  for (const TableIndexEntry& e : index) entries += e.row_count;
  // Summed in 64 bits and tested before anything is reserved for the entries, because their
  // positions are stored in 32 bits.
  if (entries > 0xFFFFFFFFull) return std::unique_ptr<const InPlaceSearchIndex>();
  ix->entry_offsets.reserve(entries);
  ix->entry_tags.reserve(entries);
  for (const TableIndexEntry& e : index) {
    const BytesView frame = whole.subspan(e.block_offset, e.block_frame_len);
    auto decoded = decode_block_frame_unverified(frame, BlockKind::Data);
    if (!decoded) return decode_failed(decoded.error());
    // A compressed block's decoded payload does not lie inside `whole`, while the index needs
    // positions there. One such block leaves the whole table without the index.
    if (decoded->compressed()) return std::unique_ptr<const InPlaceSearchIndex>();
    const BytesView payload = decoded->payload();
    auto offsets = data_block_entry_offsets(payload);
    if (!offsets) return decode_failed(offsets.error());
    ix->block_payload.push_back(static_cast<std::uint64_t>(payload.data() - whole.data()));
    ix->payload_len.push_back(static_cast<std::uint32_t>(payload.size()));
    ix->last_tags.push_back(prefixed_tag(e.last_key, ix->prefix));
    ix->first_tags.push_back(prefixed_tag(e.first_key, ix->prefix));
    // An entry's tag starts after the bytes its whole block shares, so its 32 bits are spent where
    // the keys differ. The cap of 255 keeps the length within one byte; a longer common part only
    // makes more tags equal, which costs key comparisons and not correctness.
    const std::size_t block_common = common_prefix_len(e.first_key, e.last_key, 255);
    ix->block_common.push_back(static_cast<std::uint8_t>(block_common));
    ix->block_start.push_back(static_cast<std::uint32_t>(ix->entry_offsets.size()));
    for (std::uint32_t o : *offsets) {
      auto key = data_block_entry_key(payload, o);
      if (!key) return decode_failed(key.error());
      ix->entry_offsets.push_back(o);
      // Only the upper half of the tag is kept, the 4 bytes after the common ones. Cutting it
      // short keeps the order within the block, but tags of different blocks cannot be compared,
      // as each block skips its own number of bytes.
      ix->entry_tags.push_back(static_cast<std::uint32_t>(key_tag(*key, block_common) >> 32));
    }
  }
  // The offsets found must number what the index entries promised, since that sum closes
  // `block_start` as the end of the last block.
  if (ix->entry_offsets.size() != entries) return std::unexpected(TRE::InvalidRange{"entry_offsets"});
  ix->block_start.push_back(static_cast<std::uint32_t>(entries));
  // A key too short to be an internal key leaves the table without the key
  // index: its reads take the tag search and the stored filter.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keys;
  keys.reserve(entries);
  // Carried across blocks, so a key whose versions run on into the next block is still indexed
  // once, at its newest entry.
  BytesView previous;
  bool keys_whole = true;
  for (std::size_t b = 0; b < blocks && keys_whole; ++b) {
    const BytesView payload = in_place_payload(*ix, b);
    const std::span<const std::uint32_t> offsets = in_place_block_offsets(*ix, b);
    for (std::size_t j = 0; j < offsets.size(); ++j) {
      auto key = data_block_entry_key(payload, offsets[j]);
      if (!key) return decode_failed(key.error());
      if (key->size() < kMinInternalKeyLen) {
        keys_whole = false;
        break;
      }
      const BytesView physical = internal_key_physical_part(*key);
      // The versions of one key are neighbours, newest first: the first
      // is the one indexed.
      if (!bytes_equal(physical, previous)) {
        // The position counts entries over the whole table: entry 2 of a block that starts at 7 is
        // stored as 9. The hash has to be the one a read computes for the same physical key, or
        // lookups would miss.
        keys.emplace_back(memory_key_hash(physical), static_cast<std::uint32_t>(ix->block_start[b] + j));
      }
      previous = physical;
    }
  }
  // The filter takes the same hashes as the index, so a read computes one hash and asks first the
  // filter and then the index with it.
  if (keys_whole) {
    std::vector<std::uint64_t> hashes;
    hashes.reserve(keys.size());
    for (const auto& k : keys) hashes.push_back(k.first);
    ix->key_filter.emplace(hashes);
    ix->key_index.emplace(keys);
  }
  return std::unique_ptr<const InPlaceSearchIndex>(std::move(ix));
}

struct EntrySpot {
  std::size_t block = 0;
  std::size_t entry = 0;  // inside the block
};

// The first entry not below `seek`; none when every key is below it.
std::expected<std::optional<EntrySpot>, StorageFormatError> locate_in_place(const TableLayout& layout,
                                                                            const InPlaceSearchIndex& ix,
                                                                            BytesView seek) {
  const std::size_t blocks = ix.last_tags.size();
  // Two rounds of the same tag search: first the block by its last key, then the entry inside it.
  // The block round compares keys held in the index, the entry round reads them out of the
  // payload, and both do so only inside a run of equal tags.
  const std::uint64_t seek_tag = prefixed_tag(seek, ix.prefix);
  auto block = tagged_lower_bound<std::uint64_t>(ix.last_tags, seek_tag, seek,
                                                 [&](std::size_t k) -> std::expected<BytesView, StorageFormatError> {
                                                   return BytesView(layout.index[k].last_key);
                                                 });
  if (!block) return std::unexpected(block.error());
  const std::size_t i = *block;
  if (i == blocks) return std::optional<EntrySpot>();
  const std::span<const std::uint32_t> offsets = in_place_block_offsets(ix, i);
  const BytesView payload = in_place_payload(ix, i);
  // The seek key is not above the block's last key. Below its first key, the
  // first entry is the answer; above it, the seek key lies between the two and
  // so begins with the `block_common` bytes every key of the block begins with.
  if (seek_tag < ix.first_tags[i]) return std::optional<EntrySpot>(EntrySpot{i, 0});
  std::uint32_t tag = 0;
  // A greater tag proves that the seek key lies above the block's first key, so the common bytes
  // can be skipped unseen. With equal tags the seek key may still be below the first key and need
  // not share those bytes, so `prefixed_tag` compares them and clamps.
  if (seek_tag > ix.first_tags[i]) {
    tag = static_cast<std::uint32_t>(key_tag(seek, ix.block_common[i]) >> 32);
  } else {
    auto first_key = data_block_entry_key(payload, offsets[0]);
    if (!first_key) return std::unexpected(first_key.error());
    // Only the number of common bytes is stored, so the bytes themselves are taken from the
    // block's first entry.
    const BytesView block_prefix = first_key->first(std::min<std::size_t>(ix.block_common[i], first_key->size()));
    tag = static_cast<std::uint32_t>(prefixed_tag(seek, block_prefix) >> 32);
  }
  // Positions count from the block's start, for the tags as for `offsets`, so the result is an
  // entry number inside block `i`.
  auto entry = tagged_lower_bound<std::uint32_t>(
      std::span<const std::uint32_t>(ix.entry_tags).subspan(ix.block_start[i], offsets.size()), tag, seek,
      [&](std::size_t j) { return data_block_entry_key(payload, offsets[j]); });
  if (!entry) return std::unexpected(entry.error());
  if (*entry < offsets.size()) return std::optional<EntrySpot>(EntrySpot{i, *entry});
  // The block's last key is not below `seek`, so this is not reached; the
  // next block's first entry is the answer if it is.
  if (i + 1 == blocks) return std::optional<EntrySpot>();
  return std::optional<EntrySpot>(EntrySpot{i + 1, 0});
}

// Takes one block's answer into `out`; true when the search ends there (a
// row found, or no older version of the key can follow in the next block).
bool block_answer_ends_search(DataBlockLookup& found, PointReadOutcome& out) {
  // Counts add up over the blocks of one read, including blocks that gave no row.
  out.rows_examined = saturating_add(out.rows_examined, found.entries_examined);
  if (found.row) {
    out.kind = PointReadOutcome::Kind::Owned;
    out.owned = std::move(found.row);
    return true;
  }
  return !found.continues;
}

// The newest entry of `physical` through the key index; none when the table
// lacks the key.
std::expected<std::optional<EntrySpot>, StorageFormatError> locate_by_key_index(const InPlaceSearchIndex& ix,
                                                                                 std::uint64_t hash,
                                                                                 BytesView physical) {
  std::optional<StorageFormatError> failed;
  // An entry's block is the last one that starts at or before it. With starts 0, 3 and 7, entry 3
  // gives `upper_bound` position 2 and so block 1, while entry 2 gives block 0.
  auto block_of_entry = [&](std::uint32_t entry) {
    return static_cast<std::size_t>(std::upper_bound(ix.block_start.begin(), ix.block_start.end(), entry) -
                                    ix.block_start.begin()) -
           1;
  };
  // The hash only proposes entries; the callback compares the physical key itself, so two keys
  // with the same hash are told apart. An entry whose key cannot be read also answers true, which
  // ends the search, and `failed` then turns the result into an error.
  const std::uint32_t found = ix.key_index->find(hash, [&](std::uint32_t entry) {
    const std::size_t block = block_of_entry(entry);
    auto key = data_block_entry_key(in_place_payload(ix, block), ix.entry_offsets[entry]);
    if (!key) {
      failed = key.error();
      return true;
    }
    return key->size() >= kMinInternalKeyLen && bytes_equal(internal_key_physical_part(*key), physical);
  });
  if (failed) return std::unexpected(std::move(*failed));
  if (found == InPlaceKeyIndex::kNone) return std::optional<EntrySpot>();
  const std::size_t block = block_of_entry(found);
  return std::optional<EntrySpot>(EntrySpot{block, found - ix.block_start[block]});
}

// Reads through the search index without asking the cache or copying a frame. `out` comes in with
// nothing found, so a missing key returns it as it is. `probe` and `request` stand for the same
// key and bounds; the request is needed for its key hash.
PointReadOutcome in_place_point_read(const LazyTableState& state, const InPlaceSearchIndex& ix,
                                     const DataBlockProbe& probe, const PointLookupRequest& request,
                                     PointReadOutcome out) {
  auto fail = [&](StorageFormatError error) {
    out.kind = PointReadOutcome::Kind::Failed;
    out.error = TableRuntimeError{TRE::DecodeFormat{std::move(error)}};
    return out;
  };
  // From the key's newest version the walk below passes over versions the
  // request's bound excludes, as it would from the seek position.
  auto spot = ix.key_index ? locate_by_key_index(ix, point_request_key_hash(request, probe.target), probe.target)
                           : locate_in_place(*state.layout, ix, probe.seek);
  if (!spot) return fail(spot.error());
  if (!*spot) return out;
  std::size_t start = (*spot)->entry;
  // `start` applies to the first block alone and is 0 afterwards, because versions that run on
  // into the next block begin at its first entry.
  for (std::size_t i = (*spot)->block; i < ix.last_tags.size(); ++i, start = 0) {
    auto found = find_in_data_block_from(in_place_payload(ix, i), in_place_block_offsets(ix, i), start, probe);
    if (!found) return fail(found.error());
    if (block_answer_ends_search(*found, out)) return out;
  }
  return out;
}

}  // namespace

SharedRangeSource backend_range_source(TableObjectSource source) {
  return std::make_shared<BackendRangeSource>(std::move(source));
}

// Without views, a reader over these bytes stays on the block path: a block is copied out and
// checked when it is read, and it can be cached.
SharedRangeSource bytes_range_source(std::shared_ptr<const Bytes> bytes) {
  return std::make_shared<BytesRangeSource>(std::move(bytes), false);
}

// With views offered, `read_table_source_range` checks the whole object at open and reads in place
// from then on, so the shared bytes must not change afterwards.
SharedRangeSource shared_view_range_source(SharedObjectBytes bytes) {
  return std::make_shared<BytesRangeSource>(std::move(bytes), true);
}

SharedRangeSource object_range_source(TableObjectSource source) {
  // Takes the backend's shared bytes when it has them and they have the expected size. In a view
  // of another size the footer would not lie where `byte_count` puts it, so such an object goes
  // through the backend's range reads instead.
  if (auto view = source.backend->shared_object_view(source.object); view && *view &&
                                                                      (*view)->size() == source.byte_count) {
    return shared_view_range_source(std::move(*view));
  }
  return backend_range_source(std::move(source));
}

// Compares rows with the facts claimed for them before a filter or a reader is built on both. The
// order is checked before the first and last rows are compared with the key range, since only in
// sorted rows are those two the bounds.
std::expected<void, TableRuntimeError> check_table_filter_facts(const TableObjectFacts& facts,
                                                                std::span<const KeyedRow> rows) {
  if (rows.size() != facts.row_count) return std::unexpected(TRE::InvalidRange{"table_filter_row_count"});
  if (auto ok = check_rows_strictly_ordered(rows); !ok) return ok;
  // Empty rows get this far when the facts claim 0 rows. They must be refused before `front()` and
  // `back()` are called.
  if (rows.empty()) return std::unexpected(TRE::InvalidRange{"table_filter_rows"});
  if (!bytes_equal(rows.front().internal_key, facts.key_range.first_key) ||
      !bytes_equal(rows.back().internal_key, facts.key_range.last_key)) {
    return std::unexpected(TRE::InvalidRange{"table_filter_key_range"});
  }
  std::uint64_t lo = UINT64_MAX;
  std::uint64_t hi = 0;
  for (const KeyedRow& r : rows) {
    lo = std::min(lo, r.row.commit_version);
    hi = std::max(hi, r.row.commit_version);
  }
  // Both bounds must be met exactly, not merely contain the rows: versions 3, 5 and 8 match a
  // range of 3 to 8 and no wider one.
  if (lo != facts.commit_min || hi != facts.commit_max) {
    return std::unexpected(TRE::InvalidRange{"table_filter_commit_range"});
  }
  return {};
}

std::expected<SharedFilterState, TableRuntimeError> decode_bloom_filter_facts(TableObjectFacts facts,
                                                                              TableVerification verification,
                                                                              TableBloomFilter filter) {
  // A filter, whether just built or read from an object, is checked here before a read probes it.
  // The probe count and the bitmap size are capped, and the bitmap must have the length its number
  // of bits calls for, so that a probed bit lies inside it.
  if (filter.key_count == 0) return std::unexpected(TRE::InvalidRange{"table_filter_key_count"});
  if (filter.filter_probes > kMaxBloomProbes) return std::unexpected(TRE::InvalidRange{"bloom_probes"});
  if (filter.bitmap.size() > kMaxBloomBytes) return std::unexpected(TRE::InvalidRange{"bloom_bytes"});
  if (filter.bitmap.size() != bloom_bitmap_len(filter.filter_bits)) {
    return std::unexpected(TRE::InvalidRange{"bloom_bits"});
  }
  return std::make_shared<const TableFilterState>(
      TableFilterState{std::move(facts), std::move(filter), std::move(verification)});
}

// Makes the in-memory source of a table whose object carries no filter. With `keep_filterless` the
// table stays without one and a point read goes straight to the binary search; otherwise a filter
// is built from the rows.
std::expected<InMemoryTableRows, TableRuntimeError> rows_source_for_filterless_table(
    const TableObjectFacts& facts, const TableVerification& verification, std::vector<KeyedRow> rows,
    bool keep_filterless) {
  if (auto ok = check_table_filter_facts(facts, rows); !ok) return std::unexpected(ok.error());
  InMemoryTableRows out;
  if (!keep_filterless) {
    // These are views into the rows' keys, so the filter is built before `rows` is shrunk and
    // moved below. A key with several versions is listed once per version.
    std::vector<BytesView> keys;
    keys.reserve(rows.size());
    for (const KeyedRow& r : rows) keys.push_back(internal_key_physical_part(r.internal_key));
    auto filter = build_bloom_filter(keys, 10);
    if (!filter) return std::unexpected(filter.error());
    auto state = decode_bloom_filter_facts(facts, verification, std::move(*filter));
    if (!state) return std::unexpected(state.error());
    out.filter_state = std::move(*state);
  }
  rows.shrink_to_fit();
  // Shared and const, so cursors can hold the same rows without a copy and keep them after the
  // reader is gone.
  out.rows = std::make_shared<const std::vector<KeyedRow>>(std::move(rows));
  return out;
}

namespace {

// Checks a table's properties against each other before they become the facts that later checks
// compare with. Keys and commit versions must form ordered ranges, and there must be no more
// blocks than rows, since a block holds at least one row: three rows in four blocks are refused.
std::expected<TableObjectFacts, TableRuntimeError> build_table_object_facts(std::string name,
                                                                            std::uint64_t byte_count,
                                                                            const TableProperties& props) {
  const Bytes& min = props.min_key;
  const Bytes& max = props.max_key;
  if (max.empty() && min.empty()) return std::unexpected(TRE::InvalidRange{"first_key"});
  if (max.empty()) return std::unexpected(TRE::InvalidRange{"last_key"});
  if (min.empty()) return std::unexpected(TRE::InvalidRange{"first_key"});
  if (compare_bytes(min, max) > 0) return std::unexpected(TRE::InvalidRange{"key_range"});
  if (props.commit_min > props.commit_max) return std::unexpected(TRE::InvalidRange{"commit_range"});
  if (props.row_count == 0) return std::unexpected(TRE::InvalidRange{"row_count"});
  if (props.data_block_count == 0 || props.data_block_count > props.row_count) {
    return std::unexpected(TRE::InvalidRange{"data_block_count"});
  }
  if (byte_count == 0) return std::unexpected(TRE::InvalidRange{"byte_count"});
  return TableObjectFacts{ObjectName::from_trusted(std::move(name)), KeyRange{min, max}, props.row_count,
                          props.commit_min, props.commit_max, byte_count, props.data_block_count};
}

// A filter block's frame read from an object as the reader's filter state:
// decoded, its length checked against the footer's, its shape against the
// facts.
std::expected<SharedFilterState, TableRuntimeError> filter_state_from_frame(const TableObjectFacts& facts,
                                                                            const TableVerification& verification,
                                                                            BytesView frame,
                                                                            std::uint64_t footer_frame_len) {
  auto filter = decode_filter_block(frame);
  if (!filter) return decode_failed(filter.error());
  if (filter->frame_len != footer_frame_len) return std::unexpected(TRE::InvalidRange{"filter_block_frame_len"});
  return decode_bloom_filter_facts(facts, verification, std::move(filter->filter));
}

// Rows held in memory beside the filter their object carries.
InMemoryTableRows rows_with_filter(std::vector<KeyedRow> rows, SharedFilterState filter) {
  InMemoryTableRows source;
  source.filter_state = std::move(filter);
  rows.shrink_to_fit();
  source.rows = std::make_shared<const std::vector<KeyedRow>>(std::move(rows));
  return source;
}

// The last step of both in-memory opens. The filter capability follows from whether a filter state
// is present, and the key facts are computed from the rows before `source` is moved into the
// reader.
ImmutableTableReader assemble_in_memory_reader(TableObjectFacts facts, TableVerification verification,
                                               InMemoryTableRows source, bool keep_filterless, bool deny) {
  ImmutableTableReader r{.facts = std::move(facts), .verification = std::move(verification), .source = {}};
  r.row_count = r.facts.row_count;
  r.data_block_count = r.facts.data_block_count;
  r.capabilities = kReaderCapBase | (source.filter_state ? kReaderCapFilter : 0);
  if (source.rows) r.key_facts = table_key_facts_of(*source.rows);
  r.source = std::move(source);
  r.keep_filterless = keep_filterless;
  r.deny_full_materialization = deny;
  return r;
}

}  // namespace

std::expected<ImmutableTableReader, TableRuntimeError> open_table_reader_from_bytes(std::string object_name,
                                                                                    Bytes bytes,
                                                                                    bool keep_filterless,
                                                                                    bool deny_full_materialization) {
  // Decodes the whole object at once, and the reader then answers from the rows and no longer from
  // `bytes`. The row order is checked apart from the parsing, because the binary searches rely on
  // it.
  auto parsed = parse_table_object(bytes);
  if (!parsed) return decode_failed(parsed.error());
  std::vector<KeyedRow> rows = std::move(parsed->rows);
  if (auto ok = check_rows_strictly_ordered(rows); !ok) return std::unexpected(ok.error());
  auto facts = build_table_object_facts(std::move(object_name), bytes.size(), parsed->properties);
  if (!facts) return std::unexpected(facts.error());
  auto verification = verify_table_object(bytes);
  if (!verification) return std::unexpected(verification.error());
  InMemoryTableRows source;
  // A filter stored in the object is used after its checks. Without one, `keep_filterless` says
  // whether the reader builds a filter or does without.
  if (parsed->filter) {
    auto state = decode_bloom_filter_facts(*facts, *verification, std::move(*parsed->filter));
    if (!state) return std::unexpected(state.error());
    source = rows_with_filter(std::move(rows), std::move(*state));
  } else {
    auto built = rows_source_for_filterless_table(*facts, *verification, std::move(rows), keep_filterless);
    if (!built) return std::unexpected(built.error());
    source = std::move(*built);
  }
  return assemble_in_memory_reader(std::move(*facts), std::move(*verification), std::move(source), keep_filterless,
                                   deny_full_materialization);
}

// For a caller that has the rows and facts at hand beside the object's bytes. The rows are not
// parsed out of the object again, but they are compared with the facts, whichever way the filter
// is obtained.
std::expected<ImmutableTableReader, TableRuntimeError> open_table_reader_from_artifact(
    TableObjectFacts facts, BytesView object_bytes, std::vector<KeyedRow> rows, bool keep_filterless,
    bool deny_full_materialization) {
  auto verification = verify_table_object(object_bytes);
  if (!verification) return std::unexpected(verification.error());
  auto footer = read_table_footer(object_bytes);
  if (!footer) return decode_failed(footer.error());
  // A filter frame length of 0 in the footer means that the object has no filter block; the lazy
  // open reads it the same way.
  if (footer->filter_block_frame_len == 0) {
    auto source = rows_source_for_filterless_table(facts, *verification, std::move(rows), keep_filterless);
    if (!source) return std::unexpected(source.error());
    return assemble_in_memory_reader(std::move(facts), std::move(*verification), std::move(*source), keep_filterless,
                                     deny_full_materialization);
  }
  // The object carries its filter: decoding it is a copy, where building one
  // from the rows again would hash every key once more.
  if (auto ok = check_table_filter_facts(facts, rows); !ok) return std::unexpected(ok.error());
  // A sum that wrapped is smaller than the offset, which the first test catches. The second keeps
  // `subspan` inside the object.
  const std::uint64_t filter_end = footer->filter_block_offset + footer->filter_block_frame_len;
  if (filter_end < footer->filter_block_offset || filter_end > object_bytes.size()) {
    return std::unexpected(TRE::InvalidRange{"filter_block_frame_len"});
  }
  auto state = filter_state_from_frame(facts, *verification,
                                       object_bytes.subspan(footer->filter_block_offset, footer->filter_block_frame_len),
                                       footer->filter_block_frame_len);
  if (!state) return std::unexpected(state.error());
  InMemoryTableRows source = rows_with_filter(std::move(rows), std::move(*state));
  return assemble_in_memory_reader(std::move(facts), std::move(*verification), std::move(source), keep_filterless,
                                   deny_full_materialization);
}

// Opens a table lazily: header and footer first, then the index, properties and filter blocks the
// footer points at, and the data blocks later, as reads need them. A source that shows its whole
// object is the exception, as its data blocks are checked here too.
std::expected<ImmutableTableReader, TableRuntimeError> read_table_source_range(SharedRangeSource source,
                                                                               std::string table_identity,
                                                                               bool deny_full_materialization,
                                                                               bool fill_block_cache) {
  const std::uint64_t n = source->byte_count();
  // Header and footer are read as 64 bytes from either end. The test also keeps `n - 64` from
  // wrapping around for a shorter object.
  if (n < 64) return std::unexpected(TRE::InvalidRange{"byte_count"});
  auto header = source->read_range(0, 64);
  if (!header) return std::unexpected(header.error());
  auto footer = source->read_range(n - 64, 64);
  if (!footer) return std::unexpected(footer.error());
  if (auto h = read_table_header(*header); !h) return decode_failed(h.error());
  auto parsed_footer = parse_table_footer(*footer, n - 64);
  if (!parsed_footer) return decode_failed(parsed_footer.error());
  auto index = source->read_range(parsed_footer->index_block_offset, parsed_footer->index_block_frame_len);
  if (!index) return std::unexpected(index.error());
  auto props = source->read_range(parsed_footer->properties_block_offset, parsed_footer->properties_block_frame_len);
  if (!props) return std::unexpected(props.error());
  // This covers the parts just read. Data blocks read later from the source have frame checksums
  // of their own, checked when they are decoded.
  auto verification = table_crc32_of_ranges(n, *header, *footer, *index, *props);
  if (!verification) return std::unexpected(verification.error());
  auto layout = read_table_layout(n, *header, *footer, *index, *props);
  if (!layout) return decode_failed(layout.error());
  auto facts = build_table_object_facts(std::move(table_identity), n, layout->properties);
  if (!facts) return std::unexpected(facts.error());
  auto state = std::make_shared<LazyTableState>();
  if (parsed_footer->filter_block_frame_len != 0) {
    auto filter_bytes = source->read_range(parsed_footer->filter_block_offset, parsed_footer->filter_block_frame_len);
    if (!filter_bytes) return std::unexpected(filter_bytes.error());
    auto fs = filter_state_from_frame(*facts, *verification, *filter_bytes, parsed_footer->filter_block_frame_len);
    if (!fs) return std::unexpected(fs.error());
    state->filter_state = std::move(*fs);
  }
  if (const std::optional<BytesView> whole = source->view_range(0, n)) {
    // Read in place from now on: the object's checksum covers every byte, and
    // every data block's rows are checked here, once.
    if (auto whole_ok = read_table_footer(*whole); !whole_ok) return decode_failed(whole_ok.error());
    // This loop must come before `build_in_place_index`, which slices the object by the same
    // offsets without a range test and decodes the frames without their checksums.
    for (const TableIndexEntry& e : layout->index) {
      std::uint64_t end = 0;
      if (__builtin_add_overflow(e.block_offset, e.block_frame_len, &end) || end > whole->size()) {
        return std::unexpected(TRE::InvalidRange{"block_frame_len"});
      }
      const BytesView frame = whole->subspan(e.block_offset, e.block_frame_len);
      if (auto ok = check_trusted_block(e, frame, nullptr); !ok) return std::unexpected(ok.error());
    }
    auto search_index = build_in_place_index(*layout, *whole);
    if (!search_index) return std::unexpected(search_index.error());
    state->search_index = std::move(*search_index);
    // No index was built, because a block is compressed or there are too many entries. The offsets
    // of each block are kept instead, in block order, and `search_block` picks its list by block
    // number.
    if (!state->search_index) {
      state->in_place_offsets.reserve(layout->index.size());
      for (const TableIndexEntry& e : layout->index) {
        auto offsets = decode_point_read_block(whole->subspan(e.block_offset, e.block_frame_len));
        if (!offsets) return decode_failed(offsets.error());
        if (offsets->empty()) return decode_failed(StorageFormatError::InvalidLength{"entry_offsets"});
        state->in_place_offsets.push_back(std::move(*offsets));
      }
    }
    // From now on block reads bypass the cache and skip the checksum, which holds only because the
    // checks above ran first.
    state->in_place = true;
  }
  // The search index views the object's bytes, so the source that owns them moves into the same
  // state and lives as long as the index does.
  state->object_source = std::move(source);
  state->layout = std::make_shared<const TableLayout>(std::move(*layout));
  state->deny_full_materialization = deny_full_materialization;
  state->fill_block_cache = fill_block_cache;
  ImmutableTableReader r{.facts = std::move(*facts), .verification = std::move(*verification), .source = {}};
  // Taken from the stored properties, as there are no decoded rows to compute them from.
  r.key_facts = state->layout->properties.key_facts;
  r.capabilities = kReaderCapBase | (state->filter_state ? kReaderCapFilter : 0);
  r.source = std::move(state);
  r.deny_full_materialization = deny_full_materialization;
  return r;
}

// Gives a lazy reader the cache and the name its entries are keyed by. The lazy state is shared,
// so other copies of the reader get the cache too, while the capability bit changes only in the
// reader returned. Two different tables must not use one name, or a read could be answered with
// the other's block.
std::expected<ImmutableTableReader, TableRuntimeError> attach_table_block_cache(ImmutableTableReader reader,
                                                                                SharedBlockCache cache) {
  // The name goes into the table's cache keys, so it must be present and at most 512 bytes long.
  // It is checked even for a reader that then gets no cache.
  const std::string& name = reader.facts.object.text();
  if (name.empty()) return std::unexpected(TRE::InvalidConfig{"table_cache_id", "must not be empty"});
  if (name.size() > 512) return std::unexpected(TRE::InvalidConfig{"table_cache_id", "is too large"});
  auto* lazy = std::get_if<SharedLazyState>(&reader.source);
  // A reader reading in place has nothing to gain from the cache.
  if (!lazy || !cache || (*lazy)->in_place) {
    reader.capabilities &= static_cast<std::uint8_t>(~kReaderCapCache);
    return reader;
  }
  (*lazy)->table_cache_id = bytes_of(name);
  (*lazy)->block_cache = std::move(cache);
  // When shard 0 is not enabled the cache stays attached, but the reader does not report the
  // capability.
  if ((*lazy)->block_cache->shard_enabled(0)) {
    reader.capabilities |= kReaderCapCache;
  } else {
    reader.capabilities &= static_cast<std::uint8_t>(~kReaderCapCache);
  }
  return reader;
}

// Fills the cache from the bytes of an object still at hand, so that first reads need not go to
// the backend. `object_bytes` must be the object this reader was opened on. Blocks are added only
// where there is room, and the result counts those newly inserted; a reader without an attached
// cache gives 0.
std::expected<std::uint64_t, TableRuntimeError> warm_block_cache_from_artifact(const ImmutableTableReader& reader,
                                                                               BytesView object_bytes) {
  const auto* lazy = std::get_if<SharedLazyState>(&reader.source);
  if (!lazy || !(*lazy)->table_cache_id || !(*lazy)->block_cache) return 0;
  const LazyTableState& state = **lazy;
  std::uint64_t inserted = 0;
  const auto& index = state.layout->index;
  for (std::size_t j = 0; j < index.size(); ++j) {
    const TableIndexEntry& e = index[j];
    std::uint64_t end = 0;
    // The offsets come from the reader's index while the bytes are the caller's, so a frame's end
    // is tested against these bytes before it is sliced.
    if (__builtin_add_overflow(e.block_offset, e.block_frame_len, &end) || end > object_bytes.size()) {
      return std::unexpected(TRE::InvalidRange{"block_frame_len"});
    }
    auto key = cache_key(state, BlockCacheEntryKind::FrameBytes, e.block_offset, e.block_frame_len, j);
    if (!key) return std::unexpected(key.error());
    // Checking a block costs a full decode: spare it where the block would not fit.
    if (!state.block_cache->has_room(*key, e.block_frame_len)) continue;
    const BytesView frame = object_bytes.subspan(e.block_offset, e.block_frame_len);
    // A block that fails its check is left out and not counted, because a point read that hits a
    // cached frame does not compute its checksum again.
    if (!check_indexed_data_block(e, frame)) continue;
    auto value = std::make_shared<const Bytes>(frame.begin(), frame.end());
    auto outcome = state.block_cache->insert_if_room(std::move(*key), std::move(value), e.block_frame_len);
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->kind == CacheInsertKind::Inserted) ++inserted;
  }
  return inserted;
}

// Reads data blocks into the cache in index order, one slice per call: `max_bytes` bounds the
// slice and `next_block` says where the next one starts. Blocks already in the cache use up no
// budget.
PreheatProgress preheat_table_blocks(const ImmutableTableReader& reader, std::uint64_t start_block,
                                     std::uint64_t max_bytes) {
  PreheatProgress p;
  const auto* lazy = std::get_if<SharedLazyState>(&reader.source);
  if (!lazy || !(*lazy)->table_cache_id || !(*lazy)->block_cache) return p;
  const LazyTableState& state = **lazy;
  const auto& index = state.layout->index;
  // A failure is reported through fresh progress, so the counts gathered before it are not in the
  // result.
  auto failed = [](TableRuntimeError e) {
    PreheatProgress f;
    f.state = PreheatProgress::State::Failed;
    f.error = std::move(e);
    return f;
  };
  for (std::uint64_t b = start_block; b < index.size(); ++b) {
    // Tested before a block is read, so a call can pass its budget by part of a block. With blocks
    // of 60 bytes and a budget of 100, blocks 0 and 1 are read, 120 bytes in all, and the call
    // ends with `next_block` 2. A budget of 0 reads nothing.
    if (p.bytes_read >= max_bytes) {
      p.state = PreheatProgress::State::MorePending;
      p.next_block = b;
      return p;
    }
    const TableIndexEntry& e = index[b];
    auto key = cache_key(state, BlockCacheEntryKind::FrameBytes, e.block_offset, e.block_frame_len, b);
    if (!key) return failed(key.error());
    if (state.block_cache->contains(*key)) {
      p.already_cached = saturating_add(p.already_cached, 1);
      // This counts blocks refused for lack of room in a row. A block that is already cached,
      // inserted or skipped breaks the run, so a long run says that the cache is taking nothing
      // more.
      p.consecutive_rejections = 0;
      continue;
    }
    auto bytes = state.object_source->read_range(e.block_offset, e.block_frame_len);
    if (!bytes) return failed(bytes.error());
    if (bytes->size() < e.block_frame_len) return failed(TRE::SourceRead{"short table data block preheat read", {}});
    if (bytes->size() > e.block_frame_len) return failed(TRE::SourceRead{"long table source range read", {}});
    // Counted as soon as the bytes are read, so a block that then fails its check still uses up
    // budget.
    p.bytes_read = saturating_add(p.bytes_read, e.block_frame_len);
    if (!check_indexed_data_block(e, *bytes)) {
      p.consecutive_rejections = 0;
      continue;
    }
    auto outcome = state.block_cache->insert_if_room(
        std::move(*key), std::make_shared<const Bytes>(std::move(*bytes)), e.block_frame_len);
    if (!outcome) return failed(outcome.error());
    if (outcome->kind == CacheInsertKind::Inserted) {
      p.inserted = saturating_add(p.inserted, 1);
      p.consecutive_rejections = 0;
    } else if (outcome->kind == CacheInsertKind::NoRoom) {
      p.rejected = saturating_add(p.rejected, 1);
      p.consecutive_rejections = saturating_add(p.consecutive_rejections, 1);
    } else {
      p.consecutive_rejections = 0;
    }
  }
  return p;
}

// Gets a block's bytes in place, from the cache or from the source, and says in the result which
// it was, so that callers know whether the checksum is still to be checked. A frame read from the
// source is not inserted here: its key goes out in `pending_insert`, and the caller inserts it
// after the decode.
std::expected<FrameRead, TableRuntimeError> read_data_block_frame_bytes(const LazyTableState& state,
                                                                        std::uint64_t frame_offset,
                                                                        std::uint32_t frame_len,
                                                                        std::uint64_t block_index,
                                                                        bool fill_block_cache) {
  if (state.in_place) {
    const std::optional<BytesView> view = state.object_source->view_range(frame_offset, frame_len);
    if (!view) return std::unexpected(TRE::SourceRead{"table data block outside the object", {}});
    // No owner is needed, as the bytes live in the object that the state's source holds.
    // `from_cache` is set as well, so code that tests only that flag also skips the checksum
    // covered at open.
    return FrameRead{nullptr, *view, true, true, std::nullopt};
  }
  std::optional<TableBlockCacheKey> key;
  if (state.table_cache_id) {
    auto k = cache_key(state, BlockCacheEntryKind::FrameBytes, frame_offset, frame_len, block_index);
    if (!k) return std::unexpected(k.error());
    if (state.block_cache) {
      if (BlockCacheValue hit = state.block_cache->get(*k)) {
        // Taken before `hit` is moved. It points at the cached bytes and not at the pointer, so it
        // survives the move.
        const BytesView view(*hit);
        return FrameRead{std::move(hit), view, true, false, std::nullopt};
      }
    }
    key = std::move(*k);
  }
  FrameBuffer buffer = take_frame_buffer(frame_len);
  if (auto read = state.object_source->read_range_into(frame_offset, frame_len, *buffer); !read) {
    return std::unexpected(read.error());
  }
  // The source must deliver exactly the length asked for. Testing it here names the read as the
  // cause, where a decode would report a broken block.
  if (buffer->size() < frame_len) return std::unexpected(TRE::SourceRead{"short table data block read", {}});
  if (buffer->size() > frame_len) return std::unexpected(TRE::SourceRead{"long table source range read", {}});
  // The cache and the readers share the frame; the last to let go hands the
  // buffer back for the next miss.
  std::shared_ptr<const Bytes> owner(std::move(buffer));
  const BytesView view(*owner);
  FrameRead out{std::move(owner), view, false, false, std::nullopt};
  // Without a cache, or when the caller asks not to fill it, no key goes out and
  // `finish_pending_insert` has nothing to do.
  if (key && fill_block_cache && state.block_cache) out.pending_insert = std::move(key);
  return out;
}

// Decodes a whole block into owned rows, for materialization and for key-version reads. With
// `verify` set, a frame found in the cache is decoded in full again; frames read from the source
// are decoded in full in either case.
std::expected<std::vector<KeyedRow>, TableRuntimeError> read_table_data_block(const LazyTableState& state,
                                                                              std::uint64_t block_index,
                                                                              bool verify, bool fill_block_cache) {
  const auto& index = state.layout->index;
  if (block_index >= index.size()) return std::unexpected(TRE::InvalidRange{"data_block_index"});
  const TableIndexEntry& e = index[block_index];
  auto frame = read_data_block_frame_bytes(state, e.block_offset, e.block_frame_len, block_index, fill_block_cache);
  if (!frame) return std::unexpected(frame.error());
  const BytesView bytes = frame->bytes;
  std::vector<KeyedRow> rows;
  // Bytes read in place were checked whole when the reader opened: checking
  // them again (a copy of the frame and its checksum) would find nothing new.
  if ((!verify || frame->in_place) && frame->from_cache) {
    auto decoded_rows = trusted_block_rows(e, bytes);
    if (!decoded_rows) return std::unexpected(decoded_rows.error());
    rows = std::move(*decoded_rows);
  } else {
    auto decoded_rows = decode_indexed_data_block(e, bytes);
    if (!decoded_rows) return decode_failed(decoded_rows.error());
    rows = std::move(*decoded_rows);
  }
  if (auto ok = finish_pending_insert(state, *frame); !ok) return std::unexpected(ok.error());
  return rows;
}

namespace {

void materialize_lazy(const LazyTableState& state) {
  // One thread does the work while others wait, and the outcome is kept for good: a denied or
  // failed attempt is not tried again, and its error is what later calls get.
  std::call_once(state.materialize_once, [&] {
    if (state.deny_full_materialization) {
      state.materialized_error = TRE::LazyMaterializationDenied{"lazy reader full materialization denied by runtime policy"};
      return;
    }
    std::vector<KeyedRow> rows;
    for (std::size_t i = 0; i < state.layout->index.size(); ++i) {
      // Cached blocks are checked again, and blocks read here are not put into the cache, where a
      // pass over the whole table could push out what point reads use.
      auto block = read_table_data_block(state, i, true, false);
      if (!block) {
        state.materialized_error = block.error();
        return;
      }
      for (KeyedRow& r : *block) rows.push_back(std::move(r));
    }
    // The blocks were checked one by one; this also catches blocks that are out of order with each
    // other.
    if (auto ok = check_rows_strictly_ordered(rows); !ok) {
      state.materialized_error = ok.error();
      return;
    }
    state.materialized_rows = std::make_shared<const std::vector<KeyedRow>>(std::move(rows));
  });
}

}  // namespace

// Rows in memory are shared with the caller and not copied. A lazy table is read whole on the
// first call, and later calls get the same rows or the same error.
std::expected<SharedRows, TableRuntimeError> materialize_reader_rows(const ImmutableTableReader& reader) {
  if (const auto* mem = std::get_if<InMemoryTableRows>(&reader.source)) return mem->rows;
  const LazyTableState& state = *std::get<SharedLazyState>(reader.source);
  materialize_lazy(state);
  if (state.materialized_error) return std::unexpected(*state.materialized_error);
  return state.materialized_rows;
}

// Answers one read from whichever form the table has. Once a lazy table is materialized its rows
// are used instead of its blocks, and a failed materialization makes reads fail with the same
// error. Otherwise the key range is asked first, then a filter, then the blocks, so that an absent
// key is refused as early as possible.
PointReadOutcome table_point_read(const ImmutableTableSourceForm& source, const PointLookupRequest& request) {
  if (const auto* mem = std::get_if<InMemoryTableRows>(&source)) {
    return filtered_rows_point_search(*mem->rows, request, mem->filter_state.get());
  }
  const LazyTableState& state = *std::get<SharedLazyState>(source);
  PointReadOutcome out;
  if (state.materialized()) {
    if (state.materialized_error) {
      out.kind = PointReadOutcome::Kind::Failed;
      out.error = *state.materialized_error;
      return out;
    }
    return filtered_rows_point_search(*state.materialized_rows, request, state.filter_state.get());
  }
  // Counted here for the lazy form, since the in-memory search counts for itself: a read of one
  // table is one probe either way.
  request.probe_count = saturating_add(request.probe_count, 1);
  const BytesView key = request.lookup_key;
  const BytesView p = internal_key_physical_part(key);
  const TableLayout& layout = *state.layout;
  // Physical parts are compared and not whole internal keys. A lookup for a version newer than the
  // table's sorts before `min_key` even when its physical key is the table's first, and must not
  // be refused.
  if (compare_bytes(p, internal_key_physical_part(layout.properties.min_key)) < 0 ||
      compare_bytes(p, internal_key_physical_part(layout.properties.max_key)) > 0) {
    return out;
  }
  // The probe takes both bounds down to the block searches, so that versions the request excludes
  // are passed over there.
  const DataBlockProbe probe{key, p, request.max_version, request.max_timestamp};
  if (state.search_index && state.search_index->key_index) {
    // This filter was built from all physical keys of the table, so its no is final, and the
    // filter stored in the object need not be asked.
    if (!state.search_index->key_filter->may_contain_hash(point_request_key_hash(request, p))) return out;
    return in_place_point_read(state, *state.search_index, probe, request, std::move(out));
  }
  if (state.filter_state && bloom_may_contain(state.filter_state->filter, p) == BloomAnswer::Absent) return out;
  if (state.search_index) return in_place_point_read(state, *state.search_index, probe, request, std::move(out));
  // Reached by tables without a search index: those read block by block, and in-place tables with
  // a compressed block or too many entries.
  std::size_t i = first_block_not_below(layout.index, key);
  if (i >= layout.index.size()) return out;
  while (true) {
    while (compare_bytes(internal_key_physical_part(layout.index[i].last_key), p) < 0) {
      if (++i >= layout.index.size()) return out;
    }
    const TableIndexEntry& e = layout.index[i];
    // The block begins past the key, so no version of the key lies here or in a later block.
    if (compare_bytes(internal_key_physical_part(e.first_key), p) > 0) return out;
    auto frame = read_data_block_frame_bytes(state, e.block_offset, e.block_frame_len, i, state.fill_block_cache);
    auto fail = [&](TableRuntimeError error) {
      out.kind = PointReadOutcome::Kind::Failed;
      out.error = std::move(error);
      return out;
    };
    if (!frame) return fail(frame.error());
    auto found = search_block(state, *frame, e, i, probe);
    if (!found) return fail(found.error());
    if (auto ok = finish_pending_insert(state, *frame); !ok) return fail(ok.error());
    if (block_answer_ends_search(*found, out)) return out;
    if (++i >= layout.index.size()) return out;
  }
}

// Gives the caller a row of its own whatever form the table has: a borrowed row is copied, and an
// owned one gets its internal key through `keyed_row`. `rows_examined` is returned whether a row
// was found or not, while a failure returns the error alone.
std::expected<OwnedPointRead, TableRuntimeError> table_point_read_owned(const ImmutableTableReader& reader,
                                                                        PointLookupRequest& request) {
  PointReadOutcome r = table_point_read(reader.source, request);
  OwnedPointRead out;
  out.rows_examined = r.rows_examined;
  switch (r.kind) {
    case PointReadOutcome::Kind::Failed:
      return std::unexpected(std::move(*r.error));
    case PointReadOutcome::Kind::NotFound:
      return out;
    case PointReadOutcome::Kind::Borrowed:
      out.row = *r.borrowed;
      return out;
    case PointReadOutcome::Kind::Owned:
      out.row = keyed_row(std::move(*r.owned));
      return out;
  }
  return out;
}

// Collects all versions of a physical key, newest first, from as many blocks as they span. A key
// the table lacks gives an empty list.
std::expected<std::vector<KeyedRow>, TableRuntimeError> table_key_versions_in_source(
    const ImmutableTableReader& reader, BytesView physical_key) {
  if (const auto* mem = std::get_if<InMemoryTableRows>(&reader.source)) {
    return table_key_versions(*mem->rows, physical_key);
  }
  const LazyTableState& state = *std::get<SharedLazyState>(reader.source);
  if (state.materialized()) {
    if (state.materialized_error) return std::unexpected(*state.materialized_error);
    return table_key_versions(*state.materialized_rows, physical_key);
  }
  std::vector<KeyedRow> out;
  const TableLayout& layout = *state.layout;
  if (compare_bytes(physical_key, internal_key_physical_part(layout.properties.min_key)) < 0 ||
      compare_bytes(physical_key, internal_key_physical_part(layout.properties.max_key)) > 0) {
    return out;
  }
  if (state.filter_state && bloom_may_contain(state.filter_state->filter, physical_key) == BloomAnswer::Absent) {
    return out;
  }
  // Eight zero bytes after the physical key sort at or before any version suffix, so the search
  // lands on the key's newest version.
  Bytes newest = to_bytes(physical_key);
  newest.resize(newest.size() + 8, 0);
  bool first_block = true;
  for (std::size_t i = first_block_not_below(layout.index, newest); i < layout.index.size(); ++i) {
    const TableIndexEntry& e = layout.index[i];
    // A block ending before the key is passed over, and one beginning after it ends the walk, as
    // later blocks hold greater keys still.
    if (compare_bytes(internal_key_physical_part(e.last_key), physical_key) < 0) continue;
    if (compare_bytes(internal_key_physical_part(e.first_key), physical_key) > 0) break;
    auto rows = read_table_data_block(state, i, false, state.fill_block_cache);
    if (!rows) return std::unexpected(rows.error());
    // Only the first block read needs the search. In a block after it, further versions of the key
    // start at row 0.
    std::size_t start = first_block ? lower_bound_rows(*rows, newest) : 0;
    first_block = false;
    for (std::size_t j = start; j < rows->size(); ++j) {
      const int c = compare_bytes(internal_key_physical_part((*rows)[j].internal_key), physical_key);
      if (c < 0) continue;
      // A greater key ends the list at once, so the next block is not read just to find that out.
      if (c > 0) return out;
      out.push_back(std::move((*rows)[j]));
    }
  }
  return out;
}

namespace {

// One data block checked as far as a walk over it needs: the frame (its
// checksum, unless the bytes are trusted), the framing, the key order and the
// agreement with the index entry. Rows are decoded one at a time by the walk.
// Bytes read in place were checked whole, every row included, when the reader
// opened.
struct DataBlockEntries {
  FrameRead frame;       // holds the frame's bytes unless they are read in place
  DecodedFrame payload;  // views the frame, or owns a decompressed payload
  // Positions within the payload and not pointers, so they stay right when the struct is moved.
  std::vector<std::uint32_t> offsets;
};

std::expected<DataBlockEntries, TableRuntimeError> read_table_data_block_entries(const LazyTableState& state,
                                                                                 std::uint64_t block_index) {
  const auto& index = state.layout->index;
  if (block_index >= index.size()) return std::unexpected(TRE::InvalidRange{"data_block_index"});
  const TableIndexEntry& e = index[block_index];
  // This path always offers its misses to the cache. The pass cursor, which must not, fetches its
  // frames itself.
  auto frame = read_data_block_frame_bytes(state, e.block_offset, e.block_frame_len, block_index, true);
  if (!frame) return std::unexpected(frame.error());
  // A frame from the cache (or inside an object checked whole at open) had
  // its checksum checked already.
  auto payload = data_block_payload(e, frame->bytes, frame->from_cache);
  if (!payload) return std::unexpected(payload.error());
  auto offsets = ordered_data_block_entry_offsets(payload->payload());
  if (!offsets) return decode_failed(offsets.error());
  auto key_at = [&](std::uint32_t offset) -> std::optional<BytesView> {
    auto key = data_block_entry_key(payload->payload(), offset);
    return key ? std::optional<BytesView>(*key) : std::nullopt;
  };
  // The offsets are in key order at this point, so the first and last entries bound the block, and
  // comparing these two with the index entry covers the keys between them.
  const std::optional<BytesView> first = key_at(offsets->front());
  const std::optional<BytesView> last = key_at(offsets->back());
  if (auto ok = check_data_block_against_index_entry(e, offsets->size(), first, last); !ok) {
    return decode_failed(ok.error());
  }
  if (auto ok = finish_pending_insert(state, *frame); !ok) return std::unexpected(ok.error());
  return DataBlockEntries{std::move(*frame), std::move(*payload), std::move(*offsets)};
}

// A cursor over one data block at a time whose current row is seen through
// `view_`: decoded into `current_` only when row() asks, unless the cursor
// decoded it already (`decoded_`).
class BlockRowCursor : public TableRowCursor {
 public:
  BlockRowCursor(SharedLazyState state, std::optional<ScanRange> bounds)
      : state_(std::move(state)), bounds_(std::move(bounds)), end_(bounds_ ? ScanEnd(*bounds_) : ScanEnd()) {}

  // Decodes on first demand and keeps the result, so asking again for the same row costs nothing.
  // A derived cursor that moves must reset `decoded_` or decode the new row itself; otherwise the
  // previous row would be returned.
  const KeyedRow* row() const override {
    if (!positioned_) return nullptr;
    if (!decoded_) {
      // The view said the decode accepts this entry.
      if (!decode_data_block_entry_into(entry_payload(), entry_offset(), current_)) {
        velmor::panic("table cursor: a data block entry seen in place did not decode");
      }
      decoded_ = true;
    }
    return &current_;
  }
  bool valid() const override { return positioned_; }
  // Hands out views and copies nothing. They hold until the cursor moves, when the block or the
  // decoded row behind them is replaced.
  bool current(CursorRow& out) const override {
    if (!positioned_) return false;
    out = CursorRow{view_.internal_key, view_.value, view_.commit_version, view_.timestamp, view_.expiry,
                    view_.tombstone};
    return true;
  }
  std::optional<BytesView> current_key() const override {
    if (!positioned_) return std::nullopt;
    return view_.internal_key;
  }

 protected:
  // Where the current entry lies, for a row not decoded yet.
  virtual BytesView entry_payload() const = 0;
  virtual std::uint32_t entry_offset() const = 0;
  // Where a rewind starts: the range's first key, if it has one.
  std::optional<Bytes> start_key() const { return bounds_ ? scan_range_start_key(*bounds_) : std::nullopt; }

  // Shared ownership keeps the layout, the source and the cache alive while the cursor is open,
  // even if the reader is gone.
  SharedLazyState state_;
  std::optional<ScanRange> bounds_;
  ScanEnd end_;  // none without bounds
  // Its views point into the block's payload for the pass cursor and into `current_` for the
  // reader cursor, so it has to be set again whenever either changes.
  DataBlockEntryView view_;
  mutable KeyedRow current_;
  mutable bool decoded_ = false;
  bool positioned_ = false;
};

// The lazy form of a table cursor: one data block at a time through the
// block cache, its current row decoded into buffers the cursor keeps from
// row to row.
class ReaderTableCursor final : public BlockRowCursor {
 public:
  using BlockRowCursor::BlockRowCursor;

  // Rows past the range's end can still come out of the last block loaded. The exact cut is made
  // by the `ScanBoundedCursor` that `bounded_reader_cursor` puts around this one; the bounds here
  // only save reading blocks that lie past the end.
  std::expected<void, TableRuntimeError> rewind() override {
    if (std::optional<Bytes> start = start_key()) return seek(*start);
    return load_block(0, std::nullopt);
  }
  std::expected<void, TableRuntimeError> seek(BytesView target) override {
    const std::size_t b = first_block_not_below(state_->layout->index, target);
    if (b >= state_->layout->index.size()) {
      // A target past the table's last key is no error; the cursor is left on no row.
      clear();
      return {};
    }
    return load_block(b, target);
  }
  std::expected<void, TableRuntimeError> advance() override {
    if (!positioned_) return {};
    if (position_ + 1 < block_->offsets.size()) {
      ++position_;
      return decode_current();
    }
    // After the last block this clears the cursor, which is how the end of the table shows.
    return load_block(block_index_ + 1, std::nullopt);
  }

 private:
  BytesView entry_payload() const override { return block_->payload.payload(); }
  std::uint32_t entry_offset() const override { return block_->offsets[position_]; }
  void clear() {
    positioned_ = false;
    block_.reset();
    position_ = 0;
  }
  std::expected<void, TableRuntimeError> decode_current() {
    const BytesView payload = block_->payload.payload();
    const std::uint32_t offset = block_->offsets[position_];
    if (auto ok = decode_data_block_entry_into(payload, offset, current_); !ok) {
      clear();
      return decode_failed(ok.error());
    }
    decoded_ = true;
    const StorageRow& r = current_.row;
    // Set again after each decode: the views lie in `current_`, whose buffers the decode may have
    // moved.
    view_ = DataBlockEntryView{current_.internal_key, r.value, r.commit_version, r.timestamp, r.expiry,
                               r.is_tombstone};
    return {};
  }
  // The first entry of the block whose key is not below `target`.
  static std::expected<std::size_t, TableRuntimeError> lower_bound_entries(const DataBlockEntries& block,
                                                                           BytesView target) {
    // Answers the number of entries when all are below `target`, and `load_block` then goes on to
    // the next block.
    std::size_t lo = 0;
    std::size_t hi = block.offsets.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      auto key = data_block_entry_key(block.payload.payload(), block.offsets[mid]);
      if (!key) return decode_failed(key.error());
      if (compare_bytes(*key, target) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  std::expected<void, TableRuntimeError> load_block(std::size_t b, std::optional<BytesView> target) {
    const auto& index = state_->layout->index;
    // Goes on until a block has an entry at or above the target; without a target, the first block
    // read is entered at entry 0. A block that starts past the range's end stops the loop before
    // it is read, and the cursor ends up on no row.
    for (; b < index.size(); ++b) {
      if (end_.passed_by(index[b].first_key)) break;
      auto entries = read_table_data_block_entries(*state_, b);
      if (!entries) {
        clear();
        return std::unexpected(entries.error());
      }
      std::size_t p = 0;
      if (target) {
        auto at = lower_bound_entries(*entries, *target);
        if (!at) {
          clear();
          return std::unexpected(at.error());
        }
        p = *at;
      }
      if (p >= entries->offsets.size()) continue;
      block_ = std::move(*entries);
      block_index_ = b;
      position_ = p;
      positioned_ = true;
      return decode_current();
    }
    clear();
    return {};
  }

  std::optional<DataBlockEntries> block_;
  std::size_t block_index_ = 0;
  std::size_t position_ = 0;
};

// A cursor that reads the table through once (a count, a compaction): each
// block is walked entry by entry where its bytes lie, every entry checked as
// the walk reaches it (DataBlockWalk), and checked against its index entry
// (rows, first and last key) as the walk starts and ends. Blocks the cache
// holds are read from it; the rest, of a table in a file, are seen through a
// mapping of a few MiB of the file at a time instead of copied out, and their
// frames checked as any block read. The cursor holds at most the mapping its
// current block lies in.
class PassTableCursor final : public BlockRowCursor {
 public:
  using BlockRowCursor::BlockRowCursor;

  // Unlike the reader cursor, this one keeps to its range by itself. Positioning is followed by
  // `settle`, which walks to the first row inside the range, and later moves watch for the range's
  // end.
  std::expected<void, TableRuntimeError> rewind() override {
    if (std::optional<Bytes> start = start_key()) return seek(*start);
    if (auto r = load_block(0, std::nullopt); !r) return r;
    return settle();
  }
  std::expected<void, TableRuntimeError> seek(BytesView target) override {
    const std::size_t b = first_block_not_below(state_->layout->index, target);
    if (b >= state_->layout->index.size()) {
      clear();
      return {};
    }
    if (auto r = load_block(b, target); !r) return r;
    return settle();
  }
  std::expected<void, TableRuntimeError> advance() override {
    if (!positioned_) return {};
    if (auto r = next_row(); !r) return r;
    // Past a row inside the range a row is inside until it passes the
    // range's end (physical keys are prefix-free), which only the rows of a
    // block reaching past the end can.
    if (positioned_ && block_crosses_end_ && end_.passed_by(view_.internal_key)) clear();
    return {};
  }
  // A next row of the same block says itself whether it repeats the key of
  // the row before (the walk compared the two): the key is compared only
  // across a block's edge.
  std::expected<void, TableRuntimeError> advance_past_key(BytesView physical) override {
    // Skips the remaining versions of the key the cursor stands on. Say 3 versions end one block
    // and 2 open the next: the second and third are skipped on the walk's word, the next block's
    // first entry, where `seen()` is 1, is compared by key, and the one after it goes by the walk
    // again.
    while (positioned_) {
      if (auto r = next_row(); !r) return r;
      if (!positioned_) break;
      if (block_crosses_end_ && end_.passed_by(view_.internal_key)) {
        clear();
        break;
      }
      if (block_->walk.seen() > 1) {
        if (block_->walk.repeats_key()) continue;
        break;
      }
      if (!internal_key_has_physical_part(view_.internal_key, physical)) break;
    }
    return {};
  }
  std::expected<bool, TableRuntimeError> advance_past_key_to(BytesView physical, CursorRow& out) override {
    // The qualified names call this class's own functions directly, without virtual dispatch.
    if (auto r = PassTableCursor::advance_past_key(physical); !r) return std::unexpected(std::move(r.error()));
    return PassTableCursor::current(out);
  }
  // From a block's first row inside the range, a row inside the range is
  // followed by rows inside it up to the range's end, which a block whose
  // last key is not past it does not reach.
  BlockRun blocks_before(std::optional<BytesView> bound) const override {
    BlockRun run;
    // Answers only at a block's first row: further in, some of the block's rows have been passed
    // already and the index's row count would include them. Anywhere else the run is zero blocks.
    if (!positioned_ || block_->walk.seen() != 1) return run;
    const auto& index = state_->layout->index;
    // The table's last block is not counted, so a skip by this count has a block to land on. With
    // the cursor on block 2, and blocks 2 and 3 before the bound but 4 not, the run is 2 and the
    // skip lands on block 4's first row.
    for (std::size_t b = block_index_; b + 1 < index.size(); ++b) {
      const TableIndexEntry& e = index[b];
      if (end_.passed_by(e.last_key)) break;
      if (bound && compare_bytes(internal_key_physical_part(e.last_key), *bound) >= 0) break;
      ++run.blocks;
      run.rows += e.row_count;
    }
    return run;
  }
  // The blocks are left unread: neither their frames nor their rows are
  // checked.
  std::expected<void, TableRuntimeError> skip_blocks(std::uint32_t blocks) override {
    if (!positioned_ || blocks == 0) return {};
    // Counted from the current block, so 1 means the next block. The block landed on is loaded and
    // checked like any other, and a first row past the range's end clears the cursor.
    if (auto r = load_block(block_index_ + blocks, std::nullopt); !r) return r;
    if (positioned_ && block_crosses_end_ && end_.passed_by(view_.internal_key)) clear();
    return {};
  }

 private:
  // The walk said the decode accepts the entry it handed out.
  BytesView entry_payload() const override { return block_->payload.payload(); }
  std::uint32_t entry_offset() const override { return block_->walk.entry_offset(); }
  // A mapping covers a block and what follows it up to this many bytes, so a
  // walk through a table maps it a few times, not once per block.
  static constexpr std::uint64_t kMappedSpan = 4 << 20;

  // What the current row's views need to stay valid: the frame or the mapping holds the bytes, the
  // payload views them or owns their unpacked form, and the walk runs over the payload. The four
  // are replaced together when the cursor changes block.
  struct Block {
    FrameRead frame;
    std::shared_ptr<const void> mapping;  // holds `frame.bytes` when they are mapped
    DecodedFrame payload;
    DataBlockWalk walk;
  };

  // Drops the block and its hold on the bytes, but keeps `mapped_` and the cache key, which the
  // next load can use again.
  void clear() {
    positioned_ = false;
    decoded_ = false;
    block_.reset();
  }
  // `decoded_` is reset first, so a later `row()` decodes the new entry instead of returning the
  // old one. When the block has run out, the next block's first row follows.
  std::expected<void, TableRuntimeError> next_row() {
    decoded_ = false;
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (*more) return {};
    return load_block(block_index_ + 1, std::nullopt);
  }
  // From where a positioning left the cursor to the first row inside the
  // range, or to none once a row lies past its end.
  std::expected<void, TableRuntimeError> settle() {
    while (bounds_ && positioned_ && !scan_range_contains(*bounds_, view_.internal_key)) {
      if (end_.passed_by(view_.internal_key)) {
        clear();
        break;
      }
      if (auto r = next_row(); !r) return r;
    }
    return {};
  }
  // Leaves the cursor on no row after an error, so that it does not go on showing a row of the
  // block that failed.
  std::unexpected<TableRuntimeError> fail(TableRuntimeError e) {
    clear();
    return std::unexpected(std::move(e));
  }
  // The next entry of the block into view_; false past its last, once the
  // walk and the index agree on where it ended.
  std::expected<bool, TableRuntimeError> step() {
    auto more = block_->walk.next(view_);
    if (!more) return fail(TableRuntimeError{TRE::DecodeFormat{std::move(more.error())}});
    if (*more) {
      // Kept apart from `view_`, because the index check below needs the last key once the walk
      // has ended.
      last_key_ = view_.internal_key;
      return true;
    }
    const TableIndexEntry& e = state_->layout->index[block_index_];
    // The row count and the last key are known only here, at the block's end, so a walk that
    // leaves a block early does not compare them.
    if (auto ok = check_data_block_against_index_entry(e, block_->walk.seen(), first_key_, last_key_); !ok) {
      return fail(TableRuntimeError{TRE::DecodeFormat{std::move(ok.error())}});
    }
    return false;
  }
  // Where a mapping from block `b` on ends: a few MiB on, at the object's
  // end, or at the first block past the range, whichever comes first (a
  // narrow count maps no more of a table than its range's blocks).
  std::uint64_t mapped_span(std::size_t b, std::uint64_t total) const {
    const auto& index = state_->layout->index;
    const std::uint64_t from = index[b].block_offset;
    // Covers at least this block's whole frame and at most the object. In a large object, a block
    // at 1 MiB is mapped up to 5 MiB, and a block longer than 4 MiB is mapped in full. The caller
    // has tested that the block lies inside the object.
    std::uint64_t end = std::min(total, from + std::max<std::uint64_t>(kMappedSpan, index[b].block_frame_len));
    for (std::size_t i = b + 1; bounds_ && i < index.size() && index[i].block_offset < end; ++i) {
      if (end_.passed_by(index[i].first_key)) {
        // The maximum keeps the whole of block `b` mapped whatever offset the later entry gives.
        end = std::max(index[i].block_offset, from + index[b].block_frame_len);
        break;
      }
    }
    return end;
  }
  // The frame of block `b`: from the cache, from a mapping, or read.
  std::expected<FrameRead, TableRuntimeError> frame_of(std::size_t b, std::shared_ptr<const void>& mapping) {
    const LazyTableState& state = *state_;
    const TableIndexEntry& e = state.layout->index[b];
    if (!state.in_place) {
      if (state.table_cache_id && state.block_cache) {
        if (!frame_key_) {
          frame_key_.emplace();
          frame_key_->table_cache_id = *state.table_cache_id;
        }
        if (auto ok = point_cache_key(*frame_key_, BlockCacheEntryKind::FrameBytes, e.block_offset, e.block_frame_len, b);
            !ok) {
          return std::unexpected(ok.error());
        }
        if (BlockCacheValue hit = state.block_cache->get(*frame_key_)) {
          const BytesView view(*hit);
          return FrameRead{std::move(hit), view, true, false, std::nullopt};
        }
      }
      const std::uint64_t total = state.object_source->byte_count();
      // A frame outside the object is left to the read, which names the fault.
      const bool inside = e.block_offset <= total && e.block_frame_len <= total - e.block_offset;
      // The length is added only for a block inside the object, so the sum cannot wrap.
      const std::uint64_t end = e.block_offset + (inside ? e.block_frame_len : 0);
      if (inside && (!mapped_ || e.block_offset < mapped_from_ || end > mapped_from_ + mapped_->bytes.size())) {
        // Let go before the new mapping is made, so that the old span need not stay mapped beside
        // it.
        mapped_.reset();
        mapped_from_ = e.block_offset;
        mapped_ = state.object_source->map_range(e.block_offset, mapped_span(b, total) - e.block_offset);
      }
      // Tested again because no mapping may have come back, and the block is then read below. The
      // owner goes along with the frame, so the bytes stay valid for the block even when `mapped_`
      // is replaced.
      if (inside && mapped_ && e.block_offset >= mapped_from_ && end <= mapped_from_ + mapped_->bytes.size()) {
        mapping = mapped_->owner;
        return FrameRead{nullptr, mapped_->bytes.subspan(e.block_offset - mapped_from_, e.block_frame_len), false,
                         false, std::nullopt};
      }
    }
    // The last argument keeps a single pass from filling the cache with blocks it will not ask for
    // again.
    return read_data_block_frame_bytes(state, e.block_offset, e.block_frame_len, b, false);
  }
  std::expected<void, TableRuntimeError> load_block(std::size_t b, std::optional<BytesView> target) {
    const auto& index = state_->layout->index;
    for (; b < index.size(); ++b) {
      if (end_.passed_by(index[b].first_key)) break;
      // Cleared before the next frame is fetched, so the old block's hold on its mapping, buffer
      // or cached frame ends before a new one is taken.
      clear();
      std::shared_ptr<const void> mapping;
      auto frame = frame_of(b, mapping);
      if (!frame) return fail(std::move(frame.error()));
      // Only bytes read in place were checked at open; any other frame has
      // its checksum checked here, cached or not.
      auto payload = data_block_payload(index[b], frame->bytes, frame->in_place && frame->from_cache);
      if (!payload) return fail(std::move(payload.error()));
      auto walk = DataBlockWalk::start(payload->payload());
      if (!walk) return fail(TableRuntimeError{TRE::DecodeFormat{std::move(walk.error())}});
      // The walk was started on the payload before both are moved into the block, so the move has
      // to leave the payload's bytes where they are.
      block_.emplace(Block{std::move(*frame), std::move(mapping), std::move(*payload), std::move(*walk)});
      block_index_ = b;
      positioned_ = true;
      // One comparison per block: when the block's last key is not past the range's end, none of
      // its rows is, and moves inside it skip the test.
      block_crosses_end_ = end_.passed_by(index[b].last_key);
      if (auto first = block_->walk.next(view_); !first) {
        return fail(TableRuntimeError{TRE::DecodeFormat{std::move(first.error())}});
      }
      first_key_ = view_.internal_key;
      last_key_ = view_.internal_key;
      // Compared as soon as it is seen, because the seek and the range test above chose the block
      // by the index's keys. The row count and the last key follow at the block's end.
      if (!bytes_equal(first_key_, index[b].first_key)) {
        return fail(TableRuntimeError{TRE::DecodeFormat{StorageFormatError::InvalidValue{"index_first_key"}}});
      }
      bool more = true;
      // Steps entry by entry to the target, since the walk goes through a block in order and there
      // is no list of offsets to search. When the block ends first, the outer loop goes on with
      // the next one.
      while (more && target && compare_bytes(view_.internal_key, *target) < 0) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        more = *r;
      }
      if (more) return {};
    }
    clear();
    return {};
  }

  // The mapping made last, which starts at `mapped_from_` in the object. Blocks that lie wholly
  // inside it share it.
  std::optional<MappedObjectRange> mapped_;
  std::uint64_t mapped_from_ = 0;
  std::optional<TableBlockCacheKey> frame_key_;  // the last block asked of the cache (see point_cache_key)
  std::optional<Block> block_;
  std::size_t block_index_ = 0;
  // Views into the current block, meaningful only while that block is held.
  BytesView first_key_;
  BytesView last_key_;
  bool block_crosses_end_ = false;  // some rows of the current block may lie past the range's end
};

}  // namespace

// Chooses the cursor by the table's form. Rows in memory get a cursor that is not given `bounds`,
// so a caller that wants a range must cut it itself, as `bounded_reader_cursor` does. A failed
// materialization yields a cursor that carries the error, since this function has no error result.
TableRowCursorPtr open_immutable_table_cursor(const ImmutableTableSourceForm& source,
                                              std::optional<ScanRange> bounds, bool fill_block_cache) {
  if (const auto* mem = std::get_if<InMemoryTableRows>(&source)) return std::make_unique<RowsTableCursor>(mem->rows);
  const SharedLazyState& state = std::get<SharedLazyState>(source);
  if (state->materialized()) {
    if (state->materialized_error) return std::make_unique<FailedTableCursor>(*state->materialized_error);
    return std::make_unique<RowsTableCursor>(state->materialized_rows);
  }
  // Not filling the cache marks a single walk through the table, which the pass cursor serves from
  // mappings where it can.
  if (!fill_block_cache) return std::make_unique<PassTableCursor>(state, std::move(bounds));
  return std::make_unique<ReaderTableCursor>(state, std::move(bounds));
}

std::expected<std::optional<StorageRow>, TableRuntimeError> ImmutableTableSource::point_read(
    const PointLookupRequest& request) const {
  // Only the row leaves: a borrowed row's internal key is not copied.
  PointReadOutcome r = table_point_read(reader_->source, request);
  switch (r.kind) {
    case PointReadOutcome::Kind::Failed:
      return std::unexpected(std::move(*r.error));
    case PointReadOutcome::Kind::NotFound:
      return std::optional<StorageRow>();
    case PointReadOutcome::Kind::Borrowed:
      // Copied, because the borrowed row belongs to the reader's shared rows while the result must
      // stand on its own.
      return std::optional<StorageRow>(r.borrowed->row);
    case PointReadOutcome::Kind::Owned:
      return std::optional<StorageRow>(std::move(*r.owned));
  }
  return std::optional<StorageRow>();
}

std::expected<std::vector<KeyedRow>, TableRuntimeError> ImmutableTableSource::key_versions(
    BytesView physical_key) const {
  return table_key_versions_in_source(*reader_, physical_key);
}

namespace {

TableRowCursorPtr bounded_reader_cursor(const ImmutableTableReader& reader, std::optional<ScanRange> range,
                                        bool fill_block_cache) {
  // A walk through once keeps to its range itself.
  if (const auto* lazy = std::get_if<SharedLazyState>(&reader.source); lazy && !fill_block_cache && !(*lazy)->materialized()) {
    return std::make_unique<PassTableCursor>(*lazy, std::move(range));
  }
  // Copied, because the range is needed twice: the inner cursor uses it to leave out blocks, the
  // outer one to cut the rows exactly.
  std::optional<ScanRange> bounds = range;
  TableRowCursorPtr cursor = open_immutable_table_cursor(reader.source, std::move(bounds), fill_block_cache);
  if (range) cursor = std::make_unique<ScanBoundedCursor>(std::move(cursor), std::move(*range));
  return cursor;
}

}  // namespace

// For scans whose blocks may be asked for again: misses are put into the cache, unlike those of
// `open_pass_cursor`.
TableRowCursorPtr ImmutableTableSource::open_cursor(std::optional<ScanRange> range) const {
  return bounded_reader_cursor(*reader_, std::move(range), true);
}

// Splits a table into at most `most` runs and gives each its first key and row count. A lazy table
// is answered from its index alone, so no data block is read.
std::vector<TableRowMark> ImmutableTableSource::row_marks(std::size_t most) const {
  if (const auto* mem = std::get_if<InMemoryTableRows>(&reader_->source)) return row_marks_of(*mem->rows, most);
  std::vector<TableRowMark> marks;
  const std::vector<TableIndexEntry>& index = std::get<SharedLazyState>(reader_->source)->layout->index;
  // Returning early also keeps a `most` of 0 out of the division below.
  if (index.empty() || most == 0) return marks;
  // Runs of whole blocks, as many blocks in each.
  const std::size_t step = (index.size() + most - 1) / most;
  // With 10 blocks and a `most` of 4 the step is 3: the runs start at blocks 0, 3, 6 and 9, and
  // the last holds a single block.
  for (std::size_t b = 0; b < index.size(); b += step) {
    std::uint64_t rows = 0;
    for (std::size_t i = b; i < std::min(index.size(), b + step); ++i) rows += index[i].row_count;
    marks.push_back(TableRowMark{index[b].first_key, rows});
  }
  return marks;
}

TableRowCursorPtr ImmutableTableSource::open_pass_cursor(std::optional<ScanRange> range) const {
  return bounded_reader_cursor(*reader_, std::move(range), false);
}

}  // namespace velmor::storage
