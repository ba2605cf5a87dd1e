/*
 * Encodes and decodes a table's data blocks, index and properties, and looks up keys inside a data
 * block. A data block is a header with an entry count, then entries of a length-prefixed internal
 * key and a length-prefixed row; the key's last eight bytes carry the commit version. Reading goes
 * from the header (read_block_layout) to an entry's framing (read_entry_frame) to its row, so a
 * caller can stop at offsets, at views into the payload, or at owned rows. Keys within a block
 * ascend strictly and a key's newer versions come before its older ones; the walk and the lookups
 * rest on that order. Faults come back as StorageFormatError values, and much of the ordering of
 * checks decides which fault is reported first.
 */
#include "storage/format/table_blocks.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/saturating.h"
#include "storage/base/byte_io.h"
#include "storage/format/storage_row_codec.h"
#include "storage/format/table_frame.h"
#include "storage/keys/byte_order.h"
#include "storage/keys/internal_key.h"
#include "storage/keys/physical_key.h"

namespace velmor::storage {
namespace {

using F = StorageFormatError;

// A block's layout, told by its first four bytes: a plain block starts with
// its entry count (never above kMaxBlockEntries), a compact one with a tag
// no count can equal.
struct BlockLayout {
  std::uint32_t count = 0;
  // Offset of the first entry: 4 after a plain header (the count), 8 after a compact one (tag,
  // then count).
  std::size_t first_entry = 4;
  bool compact = false;
};

// A payload too short to hold the tag counts as plain here; read_block_layout refuses it for its
// size before asking.
bool is_compact_payload(BytesView payload) {
  return payload.size() >= 4 && get_u32_le(payload.data()) == kCompactDataBlockTag;
}

// One entry's framing, read at the cursor: the key and row byte runs.
struct EntryFrame {
  // Offset of the entry's first length byte within the payload, not of the key itself.
  std::size_t start = 0;
  // The key and row are views into the payload, so a frame must not outlive the bytes it was read
  // from.
  BytesView key;
  BytesView row;
};

// A LEB128 length of at most five bytes, no longer than it needs to be.
std::expected<std::uint32_t, StorageFormatError> read_varint_len(ByteCursor& c, bool key) {
  // The flag changes nothing in the decoding; it picks which length the error names.
  auto bad = [key] { return key ? F::InvalidLength{"internal_key_len"} : F::InvalidLength{"row_len"}; };
  if (!c.has(1)) return std::unexpected(F::InsufficientBytes{"table_data_block", c.end_after(1), c.size()});
  // Most lengths fit one byte.
  const std::uint8_t first = c.u8();
  // A lone zero byte passes here as length 0 and is refused by the range check in read_entry_run.
  if ((first & 0x80) == 0) return first;
  // The lowest seven bits come first. For example, 0xAC 0x02 gives 0x2C | (2 << 7) = 44 + 256 =
  // 300.
  std::uint64_t value = first & 0x7F;
  for (int i = 1; i < 5; ++i) {
    if (!c.has(1)) return std::unexpected(F::InsufficientBytes{"table_data_block", c.end_after(1), c.size()});
    const std::uint8_t b = c.u8();
    // The sum is kept in 64 bits because the fifth byte is shifted by 28 and can reach past bit
    // 31; a 32-bit value would drop those bits and hide the overflow from the check below.
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      // A final byte of zero adds nothing, so 0x80 0x00 is a longer spelling of 0 and is refused.
      // This gives a length one encoding.
      if ((b == 0 && i > 0) || value > 0xFFFFFFFFull) return std::unexpected(bad());
      return static_cast<std::uint32_t>(value);
    }
  }
  // Reached when the fifth byte still has its continuation bit set.
  return std::unexpected(bad());
}

// The entry's length-prefixed run at the cursor, key or row.
std::expected<BytesView, StorageFormatError> read_entry_run(ByteCursor& c, bool compact, bool key) {
  const std::uint32_t max = key ? kMaxInternalKeyLen : kMaxRowLen;
  const std::uint64_t n = c.size();
  std::uint32_t len = 0;
  if (compact) {
    auto v = read_varint_len(c, key);
    if (!v) return std::unexpected(v.error());
    len = *v;
  } else {
    if (!c.has(4)) return std::unexpected(F::InsufficientBytes{"table_data_block", c.end_after(4), n});
    len = c.u32();
  }
  // The range is checked before the bytes are sought, so an oversized length is reported as an
  // invalid length rather than as a short payload. Empty keys and empty rows are refused in both
  // layouts.
  if (len < 1 || len > max) {
    return std::unexpected(key ? F::InvalidLength{"internal_key_len"} : F::InvalidLength{"row_len"});
  }
  if (!c.has(len)) return std::unexpected(F::InsufficientBytes{"table_data_block", c.end_after(len), n});
  return c.take(len);
}

std::expected<BytesView, StorageFormatError> read_entry_key(ByteCursor& c, bool compact) {
  return read_entry_run(c, compact, true);
}

std::expected<BytesView, StorageFormatError> read_entry_row(ByteCursor& c, bool compact) {
  return read_entry_run(c, compact, false);
}

// Reads the key before the row, since the row's length sits right behind the key bytes. On success
// the cursor stands at the next entry, which is how the sequential readers step through a block.
std::expected<EntryFrame, StorageFormatError> read_entry_frame(ByteCursor& c, bool compact) {
  EntryFrame f;
  f.start = c.position();
  auto key = read_entry_key(c, compact);
  if (!key) return std::unexpected(key.error());
  f.key = *key;
  auto row = read_entry_row(c, compact);
  if (!row) return std::unexpected(row.error());
  f.row = *row;
  return f;
}

// Tells the two layouts apart and reads the count. A successful result has a count of at least 1,
// and callers lean on that when they take the first and last key without asking whether there is
// one.
std::expected<BlockLayout, StorageFormatError> read_block_layout(BytesView payload) {
  if (payload.size() < 4) return std::unexpected(F::InsufficientBytes{"table_data_block", 4, payload.size()});
  BlockLayout layout;
  if (is_compact_payload(payload)) {
    if (payload.size() < 8) return std::unexpected(F::InsufficientBytes{"table_data_block", 8, payload.size()});
    layout.compact = true;
    layout.first_entry = 8;
    layout.count = get_u32_le(payload.data() + 4);
  } else {
    layout.count = get_u32_le(payload.data());
  }
  if (layout.count < 1 || layout.count > kMaxBlockEntries) return std::unexpected(F::InvalidLength{"entry_count"});
  return layout;
}

// Requires a strict rise in byte order. A repeated key and a descending key give different errors:
// after "b", another "b" reports internal_key, while "a" reports internal_key_order.
std::expected<void, StorageFormatError> check_key_after(BytesView previous, BytesView key) {
  const int c = compare_bytes(previous, key);
  if (c == 0) return std::unexpected(F::InvalidValue{"internal_key"});
  if (c > 0) return std::unexpected(F::InvalidValue{"internal_key_order"});
  return {};
}

// Decodes the entry's row and checks it against its key.
std::expected<StorageRow, StorageFormatError> decode_entry_row(BytesView key, BytesView row_bytes,
                                                               const PhysicalKey& key_physical) {
  // The row is decoded with no expectation and then compared, so that a fault inside the row is
  // named ahead of a mismatch with the key.
  auto row = decode_storage_row(row_bytes);
  if (!row) return std::unexpected(row.error());
  if (!(row->key == key_physical)) return std::unexpected(F::InvalidValue{"physical_key"});
  if (row->commit_version != internal_key_commit_version(key)) {
    return std::unexpected(F::InvalidValue{"commit_version"});
  }
  return row;
}

// Drops the eight version bytes and decodes what is left. The length check must come first: on a
// key shorter than eight bytes, the subtraction would wrap around to a huge size.
std::expected<PhysicalKey, StorageFormatError> decode_key_physical(BytesView key) {
  if (key.size() < kMinInternalKeyLen) {
    return std::unexpected(F::InsufficientBytes{"internal_key", kMinInternalKeyLen, key.size()});
  }
  return decode_physical_key(key.first(key.size() - 8));
}

// A compact row takes its key and version from the InternalKey: the key is
// checked first, then the row's own fields.
std::expected<void, StorageFormatError> decode_compact_entry_row_into(BytesView key, BytesView row_bytes,
                                                                      StorageRow& out) {
  if (key.size() < kMinInternalKeyLen) {
    return std::unexpected(F::InsufficientBytes{"internal_key", kMinInternalKeyLen, key.size()});
  }
  // The expectation carries the key's physical part and version, which the compact row decoder
  // takes in place of fields in the row. The view in it points into the key, so the key must live
  // through the call.
  StorageRowExpectation expect{key.first(key.size() - 8), internal_key_commit_version(key)};
  return decode_compact_row_into(row_bytes, expect, out);
}

// decode_entry_row with the key checked first, as the block rules order it.
// A row whose own key bytes equal the internal key's physical part decodes
// that key once; any other entry takes the ordered path for its error.
std::expected<StorageRow, StorageFormatError> decode_entry_row_fast(BytesView key, BytesView row_bytes, bool compact) {
  if (compact) {
    StorageRow row;
    if (auto ok = decode_compact_entry_row_into(key, row_bytes, row); !ok) return std::unexpected(ok.error());
    return row;
  }
  // Five bytes are the least that hold a plain row's first byte and its four-byte key length.
  // Shorter input goes straight to the ordered path for its error.
  if (key.size() >= kMinInternalKeyLen && row_bytes.size() >= 5) {
    const BytesView physical = key.first(key.size() - 8);
    StorageRowExpectation expect{physical, internal_key_commit_version(key)};
    // A refusal here is dropped on purpose: its error may not be the one the block rules would
    // give first. The code below starts over, with the key ahead of the row.
    if (auto row = decode_storage_row(row_bytes, &expect)) return row;
  }
  auto physical = decode_key_physical(key);
  if (!physical) return std::unexpected(physical.error());
  return decode_entry_row(key, row_bytes, *physical);
}

// decode_entry_row_fast into `out`; a refused fast path takes the ordered
// path for its error, as decode_entry_row_fast does.
std::expected<void, StorageFormatError> decode_entry_row_fast_into(BytesView key, BytesView row_bytes,
                                                                   StorageRow& out, bool compact) {
  // A compact row has no second path, so the error of this one decode is what the caller gets.
  if (compact) return decode_compact_entry_row_into(key, row_bytes, out);
  if (key.size() >= kMinInternalKeyLen && row_bytes.size() >= 5) {
    const BytesView physical = key.first(key.size() - 8);
    StorageRowExpectation expect{physical, internal_key_commit_version(key)};
    // Decoding into the caller's row lets a loop over many entries use one row object. If this
    // attempt is refused, the ordered path below builds a fresh row and moves it over whatever is
    // in `out`.
    if (decode_storage_row_into(row_bytes, &expect, out)) return {};
  }
  auto row = decode_entry_row_fast(key, row_bytes, false);
  if (!row) return std::unexpected(row.error());
  out = std::move(*row);
  return {};
}

}  // namespace

// Runs the physical key decode for its verdict alone and drops the decoded key. The index and
// properties constructors use it on their boundary keys.
std::expected<void, StorageFormatError> check_internal_key_decodes(BytesView key) {
  auto p = decode_key_physical(key);
  if (!p) return std::unexpected(p.error());
  return {};
}

// Appends one block behind whatever `out` already holds, so several can share a buffer. Entries
// must arrive in strictly ascending key order, and each key's version must match its row's. The
// returned block carries the first and last key and the count, but no payload; encode_data_block
// fills that in when the block has a buffer of its own.
std::expected<EncodedDataBlock, StorageFormatError> append_data_block(std::span<const KeyedRow> entries, Bytes& out,
                                                                      DataBlockLayout layout) {
  const bool compact = layout == DataBlockLayout::Compact;
  const std::size_t start = out.size();
  // Cuts `out` back to its length on entry, so a refused block leaves no half-written bytes behind
  // the caller's earlier data. Refusals after this point go through here for that reason.
  auto refuse = [&](StorageFormatError e) {
    out.resize(start);
    return std::unexpected(std::move(e));
  };
  if (compact) put_u32_le(out, kCompactDataBlockTag);
  // The count's position is remembered because the tag moves it: `start` in a plain block, `start
  // + 4` in a compact one. It is written as zero and patched after the loop.
  const std::size_t count_at = out.size();
  put_u32_le(out, 0);
  // This views the caller's entries, not `out`, so it stays valid when `out` grows and moves its
  // storage.
  BytesView previous;
  std::uint64_t count = 0;
  for (const KeyedRow& entry : entries) {
    const BytesView key = entry.internal_key;
    const std::size_t k = key.size();
    if (k < 1 || k > kMaxInternalKeyLen) return refuse(F::InvalidLength{"internal_key_len"});
    // Nothing is written that the readers would refuse: they need 28 bytes.
    if (k < kMinInternalKeyLen) return refuse(F::InsufficientBytes{"internal_key", kMinInternalKeyLen, k});
    if (internal_key_commit_version(key) != entry.row.commit_version) {
      return refuse(F::InvalidValue{"commit_version"});
    }
    if (count > 0) {
      if (auto ok = check_key_after(previous, key); !ok) return refuse(ok.error());
    }
    if (compact) {
      const StorageRow& row = entry.row;
      // The value's size is bounded before it enters the sum below, which keeps that addition from
      // overflowing.
      if (row.value.size() > kMaxRowLen) return refuse(F::InvalidLength{"row_len"});
      // A tombstone takes no room for an expiry or a value, and a live row without an expiry saves
      // those eight bytes.
      const bool has_expiry = !row.is_tombstone && row.expiry != 0;
      // The compact length is written ahead of the row and not patched, so this sum must equal
      // exactly what append_compact_row writes. A live row with an expiry and a 100-byte value
      // comes to kCompactRowFixedBytes + 108; a tombstone is the fixed bytes alone. A change to
      // the row's encoding has to be mirrored here.
      const std::size_t n =
          kCompactRowFixedBytes + (has_expiry ? 8 : 0) + (row.is_tombstone ? 0 : row.value.size());
      if (n > kMaxRowLen) return refuse(F::InvalidLength{"row_len"});
      // Five bytes hold a varint of up to 35 bits, enough for lengths that fit 32 bits.
      std::uint8_t len[5];
      out.insert(out.end(), len, len + put_block_varint(len, k));
      put_bytes(out, key);
      out.insert(out.end(), len, len + put_block_varint(len, n));
      append_compact_row(row.timestamp, row.expiry, row.is_tombstone, row.value, out);
      previous = key;
      ++count;
      continue;
    }
    put_u32_le(out, static_cast<std::uint32_t>(k));
    put_bytes(out, key);
    // The row is written in place after its length, which is patched once known.
    const std::size_t len_at = out.size();
    put_u32_le(out, 0);
    // The row's key is written from the internal key's own physical bytes, which is what lets the
    // readers compare the two byte for byte on their fast path.
    if (auto ok = append_storage_row_with_key_bytes(entry.row, key.first(k - 8), out); !ok) return refuse(ok.error());
    // The four bytes of the length field itself are not part of the row's length.
    const std::size_t n = out.size() - len_at - 4;
    if (n < 1 || n > kMaxRowLen) return refuse(F::InvalidLength{"row_len"});
    patch_u32_le(out, len_at, static_cast<std::uint32_t>(n));
    previous = key;
    ++count;
  }
  // An empty span gets here with just a header written and is refused, so front() and back() below
  // have an entry to return.
  if (count < 1 || count > kMaxBlockEntries) return refuse(F::InvalidLength{"entry_count"});
  patch_u32_le(out, count_at, static_cast<std::uint32_t>(count));
  EncodedDataBlock block;
  block.first_key = entries.front().internal_key;
  block.last_key = entries.back().internal_key;
  block.entry_count = count;
  return block;
}

// Encodes a block into a buffer of its own and hands that buffer over with the result. The
// reserved size is a starting capacity, not a limit.
std::expected<EncodedDataBlock, StorageFormatError> encode_data_block(std::span<const KeyedRow> entries,
                                                                      DataBlockLayout layout) {
  Bytes payload;
  payload.reserve(4096);
  auto block = append_data_block(entries, payload, layout);
  if (!block) return block;
  block->payload = std::move(payload);
  return block;
}

// Checks a whole block: framing, rows, trailing bytes, then key order. With `rows` given, the
// decoded rows are appended to it; with null, one scratch row is reused and the rows are dropped.
// On an error, rows appended before the fault stay in the vector, so a caller must discard them
// itself, as verify_data_block_rows does.
std::expected<DataBlockSummary, StorageFormatError> check_data_block_rows(BytesView payload,
                                                                         std::vector<KeyedRow>* rows) {
  auto layout = read_block_layout(payload);
  if (!layout) return std::unexpected(layout.error());
  const std::uint32_t* count = &layout->count;
  // A reservation hint held down by the payload's real size, so a count the bytes can't support
  // does not claim memory: a count of 200 in an 800-byte payload reserves 100 slots.
  const std::size_t expected = std::min<std::uint32_t>(*count, payload.size() / 8);
  if (rows != nullptr) rows->reserve(rows->size() + expected);
  // The keys are checked for order only once every row has decoded: a row
  // fault is reported before an order fault, whichever comes first.
  std::vector<BytesView> keys;
  keys.reserve(expected);
  DataBlockSummary summary;
  StorageRow scratch;
  ByteCursor c(payload, layout->first_entry);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto f = read_entry_frame(c, layout->compact);
    if (!f) return std::unexpected(f.error());
    StorageRow* row = &scratch;
    // The pointer is taken afresh for each entry because a later emplace_back may move the
    // vector's elements.
    if (rows != nullptr) row = &rows->emplace_back().row;
    if (auto ok = decode_entry_row_fast_into(f->key, f->row, *row, layout->compact); !ok) {
      return std::unexpected(ok.error());
    }
    if (rows != nullptr) {
      KeyedRow& kr = rows->back();
      kr.internal_key.assign(f->key.begin(), f->key.end());
      kr.charged_size = row_charged_size(kr.internal_key.size(), kr.row.value.size());
    }
    summary.commit_min = std::min(summary.commit_min, row->commit_version);
    summary.commit_max = std::max(summary.commit_max, row->commit_version);
    // These are views into the payload, so keeping them for the later order check copies no key
    // bytes.
    keys.push_back(f->key);
  }
  // The count and the payload must end together; bytes after the last counted entry are a fault.
  if (c.remaining() != 0) return std::unexpected(F::TrailingData{"table_data_block", c.remaining()});
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (auto ok = check_key_after(keys[i - 1], keys[i]); !ok) return std::unexpected(ok.error());
  }
  // The boundary keys are copied so the summary can outlive the payload.
  summary.first_key.assign(keys.front().begin(), keys.front().end());
  summary.last_key.assign(keys.back().begin(), keys.back().end());
  summary.row_count = *count;
  return summary;
}

// Returns the rows on full success alone: when the check fails, the partly filled vector dies here
// with the error returned instead.
std::expected<std::vector<KeyedRow>, StorageFormatError> verify_data_block_rows(BytesView payload) {
  std::vector<KeyedRow> rows;
  if (auto checked = check_data_block_rows(payload, &rows); !checked) return std::unexpected(checked.error());
  return rows;
}

namespace {

// The start offset of each entry, the framing checked and, with
// `check_order`, the keys' strict ascent.
std::expected<std::vector<std::uint32_t>, StorageFormatError> entry_offsets(BytesView payload, bool check_order) {
  auto layout = read_block_layout(payload);
  if (!layout) return std::unexpected(layout.error());
  const std::uint32_t* count = &layout->count;
  std::vector<std::uint32_t> offsets;
  offsets.reserve(std::min<std::uint32_t>(*count, payload.size() / 8));
  ByteCursor c(payload, layout->first_entry);
  BytesView previous;
  for (std::uint32_t i = 0; i < *count; ++i) {
    // Offsets are stored in 32 bits, so a position beyond that is refused before the cast could
    // cut it short.
    if (c.position() > 0xFFFFFFFFull) return std::unexpected(F::InvalidLength{"entry_offset"});
    const std::uint32_t start = static_cast<std::uint32_t>(c.position());
    auto f = read_entry_frame(c, layout->compact);
    if (!f) return std::unexpected(f.error());
    if (check_order && i > 0) {
      if (auto ok = check_key_after(previous, f->key); !ok) return std::unexpected(ok.error());
    }
    previous = f->key;
    offsets.push_back(start);
  }
  if (c.remaining() != 0) return std::unexpected(F::TrailingData{"table_data_block", c.remaining()});
  return offsets;
}

}  // namespace

// Leaves key order unchecked. A binary search over these offsets is correct only if the keys do
// ascend.
std::expected<std::vector<std::uint32_t>, StorageFormatError> data_block_entry_offsets(BytesView payload) {
  return entry_offsets(payload, false);
}

// Also compares neighbouring keys, so the offsets returned are known to be in strict key order, at
// the price of reading each key.
std::expected<std::vector<std::uint32_t>, StorageFormatError> ordered_data_block_entry_offsets(BytesView payload) {
  return entry_offsets(payload, true);
}

// Decodes the single entry starting at `offset`, reusing the buffers of `out`. The offset must be
// a real entry start, such as one from data_block_entry_offsets; here it is merely held within the
// payload. The whole payload has to be passed, since its first bytes decide the layout. The row is
// written before the key and size, so after an error `out` may mix old and new content.
std::expected<void, StorageFormatError> decode_data_block_entry_into(BytesView payload, std::uint32_t offset,
                                                                     KeyedRow& out) {
  if (offset >= payload.size()) return std::unexpected(F::InvalidLength{"entry_offsets"});
  const bool compact = is_compact_payload(payload);
  ByteCursor c(payload, offset);
  auto f = read_entry_frame(c, compact);
  if (!f) return std::unexpected(f.error());
  if (auto ok = decode_entry_row_fast_into(f->key, f->row, out.row, compact); !ok) return std::unexpected(ok.error());
  out.internal_key.assign(f->key.begin(), f->key.end());
  out.charged_size = row_charged_size(out.internal_key.size(), out.row.value.size());
  return {};
}

namespace {

// A key's last eight bytes as the number they order as (big-endian).
std::uint64_t trailing_word(BytesView key) {
  std::uint64_t v = 0;
  // The copy avoids an unaligned read, as the key may start at any address. The key must have at
  // least eight bytes; the caller tests for kMinInternalKeyLen first. Trailing bytes 00 00 00 00
  // 00 00 01 02 become 258 on any byte order.
  std::memcpy(&v, key.data() + key.size() - 8, 8);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// A compact entry whose two lengths take one or two bytes each (nearly every
// entry: keys and rows under 16 KiB), framed in place as read_entry_frame
// frames it; false leaves the entry to read_entry_frame, which frames the rest
// and names any fault.
bool frame_short_entry(BytesView payload, std::size_t at, EntryFrame& out, std::size_t& after) {
  const std::uint8_t* b = payload.data();
  const std::size_t n = payload.size();
  // Reads one length at `i` and moves past it, returning false for a length it can't take: out of
  // range, cut off, or three bytes and more.
  auto length = [&](std::size_t& i, std::uint32_t most, std::uint32_t& len) {
    if (i >= n) return false;
    const std::uint8_t first = b[i];
    if ((first & 0x80) == 0) {
      len = first;
      i += 1;
    } else {
      // A second byte of zero would be a longer encoding than needed.
      if (n - i < 2 || b[i + 1] == 0 || (b[i + 1] & 0x80) != 0) return false;
      // For example, 0x96 0x01 gives 0x16 | (1 << 7) = 22 + 128 = 150.
      len = (first & 0x7Fu) | (static_cast<std::uint32_t>(b[i + 1]) << 7);
      i += 2;
    }
    return len >= 1 && len <= most;
  };
  std::size_t i = at;
  std::uint32_t key_len = 0;
  std::uint32_t row_len = 0;
  // A successful length leaves `i` at or before `n`, so `n - i` can't wrap; the test would be
  // wrong if written before the length call.
  if (!length(i, kMaxInternalKeyLen, key_len) || n - i < key_len) return false;
  const std::size_t key_at = i;
  i += key_len;
  if (!length(i, kMaxRowLen, row_len) || n - i < row_len) return false;
  out.start = at;
  out.key = payload.subspan(key_at, key_len);
  out.row = payload.subspan(i, row_len);
  after = i + row_len;
  return true;
}

// Whether a physical key passes check_physical_key_bytes, asked of keys in
// turn: a key that shares the head of the last key that passed (its branch,
// space and storage space, as the keys of one block mostly do) has only its
// user key checked.
struct PhysicalKeyChecks {
  BytesView head;  // the head of the last key that passed; empty before one has
  bool repeat = false;  // the key is the last one that passed, byte for byte
  // Tries the cheapest proof first: the same key again, then a shared head, then the full check.
  // The kept head changes only when a full check passes, so a refused key does not replace it.
  bool passes(BytesView physical) {
    if (repeat) return true;
    // The key must be longer than the head, so that a user part is left for the check after it.
    if (!head.empty() && physical.size() > head.size() && bytes_equal(physical.first(head.size()), head)) {
      return physical_key_passes_after_head(physical, head.size());
    }
    const std::optional<std::size_t> h = checked_physical_key_head(physical);
    if (!h) return false;
    head = physical.first(*h);
    return true;
  }
};

// view_data_block_entry of an entry already framed.
bool view_entry_frame(const EntryFrame& f, bool compact, PhysicalKeyChecks* keys, DataBlockEntryView& out) {
  auto physical_passes = [&](BytesView physical) {
    return keys != nullptr ? keys->passes(physical) : check_physical_key_bytes(physical).has_value();
  };
  if (compact) {
    const BytesView key = f.key;
    if (key.size() < kMinInternalKeyLen) return false;
    auto row = view_compact_row(f.row);
    // The row is judged before the key, so an entry with a refused row does not reach the kept
    // head.
    if (!row || !physical_passes(key.first(key.size() - 8))) return false;
    out.internal_key = key;
    out.value = row->value;
    out.commit_version = internal_key_commit_version(key);
    out.timestamp = row->timestamp;
    out.expiry = row->expiry;
    out.tombstone = row->tombstone;
    return true;
  }
  // What decode_storage_row_into accepts under the expectation its fast path
  // sets (the row's key bytes are the InternalKey's physical part, the row's
  // version the key's), and what decode_physical_key_into accepts of those
  // key bytes. The ordered path that follows a refused fast path accepts
  // nothing more: a physical key has one encoding.
  const BytesView key = f.key;
  const BytesView row = f.row;
  const std::uint64_t k = key.size();
  const std::uint64_t n = row.size();
  // The layout read below: one byte that must be 1, a four-byte key length, the key, then from `p`
  // the version at 0, timestamp at 8, expiry at 16, a word that must be zero at 24, the tombstone
  // flag at 28, the value's length at 29 and the value at 33.
  if (k < kMinInternalKeyLen || n < 5 || row[0] != 1) return false;
  const BytesView physical = key.first(k - 8);
  // 38 is the 5 bytes before the key plus the 33 between the key and the value. This test must
  // come before the reads through `p`, since it is what keeps them inside the row.
  if (get_u32_le(row.data() + 1) != physical.size() || n < physical.size() + 38) return false;
  if (!bytes_equal(row.subspan(5, physical.size()), physical)) return false;
  const std::uint8_t* p = row.data() + 5 + physical.size();
  const std::uint64_t version = get_u64_le(p);
  if (version != internal_key_commit_version(key) || get_u32_le(p + 24) != 0 || p[28] > 1) return false;
  const bool tombstone = p[28] == 1;
  const std::uint64_t expiry = get_u64_le(p + 16);
  const std::uint64_t v = get_u32_le(p + 29);
  // The row's length must come out exactly. With a 40-byte physical key, a live row with a
  // 100-byte value has 178 bytes and a tombstone has 78; a tombstone must also have no expiry and
  // a value length of zero.
  if (tombstone ? (expiry != 0 || v != 0 || n != physical.size() + 38) : n != physical.size() + 38 + v) return false;
  if (!physical_passes(physical)) return false;
  out.internal_key = key;
  // The value points into the payload, so the view is good only while the payload's bytes are.
  out.value = tombstone ? BytesView() : BytesView(p + 33, v);
  out.commit_version = version;
  out.timestamp = get_u64_le(p + 8);
  out.expiry = expiry;
  out.tombstone = tombstone;
  return true;
}

}  // namespace

// Frames and views one entry by its offset. False covers a bad offset, bad framing and a refused
// row alike; decode_data_block_entry_into with the same arguments can name the fault.
bool view_data_block_entry(BytesView payload, std::uint32_t offset, DataBlockEntryView& out) {
  if (offset >= payload.size()) return false;
  const bool compact = is_compact_payload(payload);
  ByteCursor c(payload, offset);
  auto f = read_entry_frame(c, compact);
  if (!f) return false;
  return view_entry_frame(*f, compact, nullptr, out);
}

// Reads just the header; entries are checked one at a time as next() reaches them. The walk keeps
// a view of the payload, which must therefore outlive it.
std::expected<DataBlockWalk, StorageFormatError> DataBlockWalk::start(BytesView payload) {
  auto layout = read_block_layout(payload);
  if (!layout) return std::unexpected(layout.error());
  DataBlockWalk walk;
  walk.payload_ = payload;
  walk.position_ = layout->first_entry;
  walk.count_ = layout->count;
  walk.compact_ = layout->compact;
  return walk;
}

// Gives true with `out` filled, false at the end of the block, or an error. Trailing bytes are
// found only by the call that follows the last entry, so a caller must go on until false to have
// the whole payload checked. An error returns before the position, count and previous key are
// advanced.
std::expected<bool, StorageFormatError> DataBlockWalk::next(DataBlockEntryView& out) {
  if (seen_ == count_) {
    if (position_ != payload_.size()) return std::unexpected(F::TrailingData{"table_data_block", payload_.size() - position_});
    return false;
  }
  // The position is later cast to 32 bits, both for the decode call and for entry_offset_.
  if (position_ > 0xFFFFFFFFull) return std::unexpected(F::InvalidLength{"entry_offset"});
  EntryFrame frame;
  std::size_t after = 0;
  // Plain entries, and compact ones the short framing declines, go through the cursor. Both routes
  // leave the same frame and the same end position.
  if (!compact_ || !frame_short_entry(payload_, position_, frame, after)) {
    ByteCursor cursor(payload_, position_);
    auto framed = read_entry_frame(cursor, compact_);
    if (!framed) return std::unexpected(framed.error());
    frame = *framed;
    after = cursor.position();
  }
  const EntryFrame* f = &frame;
  repeat_ = false;
  if (seen_ > 0) {
    // A key's versions lie together: an entry whose key repeats the one
    // before up to the version has only the versions' order to check (the
    // inverted version ascends). Keys of one length that differ before their
    // versions order as their physical parts do, so one comparison of those
    // parts answers both, as the whole key's comparison would.
    const BytesView key = f->key;
    const std::size_t k = key.size();
    if (k == previous_.size() && k >= kMinInternalKeyLen) {
      // The minimum key length makes `k - 8` positive here. Keys of different lengths can't be
      // split this way and take the full comparison below.
      const int order = std::memcmp(previous_.data(), key.data(), k - 8);
      if (order > 0) return std::unexpected(F::InvalidValue{"internal_key_order"});
      if (order == 0) {
        repeat_ = true;
        const std::uint64_t previous_version = trailing_word(previous_);
        const std::uint64_t version = trailing_word(key);
        // Same physical key and same version means a duplicate entry. Otherwise version 9 must
        // precede version 5, because the stored inverted word is smaller for the newer one.
        if (previous_version == version) return std::unexpected(F::InvalidValue{"internal_key"});
        if (previous_version > version) return std::unexpected(F::InvalidValue{"internal_key_order"});
      }
    } else if (auto ok = check_key_after(previous_, key); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // A repeated physical key passed its checks with the entry before, unless
  // that entry was decoded rather than seen (no head kept).
  PhysicalKeyChecks keys{head_, repeat_ && !head_.empty()};
  if (!view_entry_frame(*f, compact_, &keys, out)) {
    // The row decode names what the view refused, or takes the row the view
    // would not see in place.
    if (!decoded_) decoded_ = std::make_unique<KeyedRow>();
    if (auto ok = decode_data_block_entry_into(payload_, static_cast<std::uint32_t>(position_), *decoded_); !ok) {
      return std::unexpected(ok.error());
    }
    const StorageRow& r = decoded_->row;
    // These views point into decoded_, not the payload. They hold until a later next() decodes
    // into the same object, so a caller who keeps a key or value past the next call must copy it.
    out = DataBlockEntryView{decoded_->internal_key, r.value, r.commit_version, r.timestamp, r.expiry, r.is_tombstone};
    // Clearing the head makes the following entry take a full key check, even if it repeats this
    // physical key.
    keys.head = {};
  }
  head_ = keys.head;
  // Taken from the frame rather than from `out`, which may point at decoded_ and change under the
  // next comparison.
  previous_ = f->key;
  // Set before position_ moves on, so it gives the start of the entry just returned.
  entry_offset_ = static_cast<std::uint32_t>(position_);
  position_ = after;
  ++seen_;
  return true;
}

// Checks one index entry by itself: key lengths, keys that decode, range, frame length and row
// count. Relations between neighbouring entries are left to check_table_index_entries.
std::expected<TableIndexEntry, StorageFormatError> new_table_index_entry(Bytes first_key, Bytes last_key,
                                                                         std::uint64_t block_offset,
                                                                         std::uint32_t block_frame_len,
                                                                         std::uint32_t row_count) {
  if (first_key.empty() || first_key.size() > kMaxInternalKeyLen) {
    return std::unexpected(F::InvalidLength{"first_key_len"});
  }
  if (last_key.empty() || last_key.size() > kMaxInternalKeyLen) return std::unexpected(F::InvalidLength{"last_key_len"});
  if (auto ok = check_internal_key_decodes(first_key); !ok) return std::unexpected(ok.error());
  if (auto ok = check_internal_key_decodes(last_key); !ok) return std::unexpected(ok.error());
  // Equal keys are allowed, as in a block that holds a single row.
  if (compare_bytes(first_key, last_key) > 0) return std::unexpected(F::InvalidValue{"index_key_range"});
  if (block_frame_len == 0) return std::unexpected(F::InvalidLength{"block_frame_len"});
  if (row_count == 0) return std::unexpected(F::InvalidLength{"row_count"});
  return TableIndexEntry{std::move(first_key), std::move(last_key), block_offset, block_frame_len, row_count};
}

// Builds properties without key facts; decode_table_properties adds those afterwards when they are
// stored. The block count arrives in 64 bits and is cast to 32 only after it has been held to
// kMaxDataBlocks.
std::expected<TableProperties, StorageFormatError> new_table_properties(std::uint64_t row_count,
                                                                        std::uint64_t data_block_count,
                                                                        std::uint64_t commit_min,
                                                                        std::uint64_t commit_max, Bytes min_key,
                                                                        Bytes max_key) {
  if (row_count < 1 || row_count > kMaxTableRows) return std::unexpected(F::InvalidLength{"row_count"});
  if (data_block_count < 1 || data_block_count > kMaxDataBlocks) {
    return std::unexpected(F::InvalidLength{"data_block_count"});
  }
  if (commit_min > commit_max) return std::unexpected(F::InvalidValue{"commit_range"});
  if (min_key.empty() || min_key.size() > kMaxInternalKeyLen) return std::unexpected(F::InvalidLength{"min_key_len"});
  if (max_key.empty() || max_key.size() > kMaxInternalKeyLen) return std::unexpected(F::InvalidLength{"max_key_len"});
  if (auto ok = check_internal_key_decodes(min_key); !ok) return std::unexpected(ok.error());
  if (auto ok = check_internal_key_decodes(max_key); !ok) return std::unexpected(ok.error());
  if (compare_bytes(min_key, max_key) > 0) return std::unexpected(F::InvalidValue{"table_key_range"});
  return TableProperties{row_count, static_cast<std::uint32_t>(data_block_count), commit_min, commit_max,
                         std::move(min_key), std::move(max_key)};
}

// Writes a version of 1, the count, then per entry two length-prefixed keys, an eight-byte offset,
// a four-byte frame length and a four-byte row count. Only the count and key lengths are checked
// here; order and overlap are tested by check_table_index_entries.
std::expected<Bytes, StorageFormatError> encode_table_index(std::span<const TableIndexEntry> entries) {
  if (entries.empty() || entries.size() > kMaxBlockEntries) return std::unexpected(F::InvalidLength{"entry_count"});
  Bytes out;
  put_u32_le(out, 1);
  put_u32_le(out, static_cast<std::uint32_t>(entries.size()));
  for (const TableIndexEntry& e : entries) {
    if (e.first_key.empty() || e.first_key.size() > kMaxInternalKeyLen) {
      return std::unexpected(F::InvalidLength{"first_key_len"});
    }
    if (e.last_key.empty() || e.last_key.size() > kMaxInternalKeyLen) {
      return std::unexpected(F::InvalidLength{"last_key_len"});
    }
    put_u32_le(out, static_cast<std::uint32_t>(e.first_key.size()));
    put_bytes(out, e.first_key);
    put_u32_le(out, static_cast<std::uint32_t>(e.last_key.size()));
    put_bytes(out, e.last_key);
    put_u64_le(out, e.block_offset);
    put_u32_le(out, e.block_frame_len);
    put_u32_le(out, e.row_count);
  }
  return out;
}

// Needs a strict gap between neighbouring blocks: ranges [a, c] and [d, f] pass, while [a, c] and
// [c, f] overlap. First keys are compared before the overlap test, so blocks in the wrong order
// are reported as such. A single entry has no neighbour and passes.
std::expected<void, StorageFormatError> check_table_index_entries(std::span<const TableIndexEntry> entries) {
  if (entries.empty() || entries.size() > kMaxBlockEntries) return std::unexpected(F::InvalidLength{"entry_count"});
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (compare_bytes(entries[i - 1].first_key, entries[i].first_key) >= 0) {
      return std::unexpected(F::InvalidValue{"index_key_order"});
    }
    if (compare_bytes(entries[i - 1].last_key, entries[i].first_key) >= 0) {
      return std::unexpected(F::InvalidValue{"index_key_overlap"});
    }
  }
  return {};
}

std::expected<std::vector<TableIndexEntry>, StorageFormatError> decode_table_index(BytesView payload,
                                                                                   std::uint64_t expected_count) {
  const std::uint64_t n = payload.size();
  // Reports the total size the payload would need for the field being read, beside the size it
  // has.
  auto short_index = [n](std::uint64_t needed) { return F::InsufficientBytes{"table_index_block", needed, n}; };
  if (n < 4) return std::unexpected(short_index(4));
  const std::uint32_t version = get_u32_le(payload.data());
  if (version == 0) return std::unexpected(F::PreV1Format{"table_index_block", 0});
  if (version > 1) return std::unexpected(F::FutureFormat{"table_index_block", version, 1});
  if (n < 8) return std::unexpected(short_index(8));
  const std::uint32_t count = get_u32_le(payload.data() + 4);
  if (count < 1 || count > kMaxBlockEntries) return std::unexpected(F::InvalidLength{"entry_count"});
  std::vector<TableIndexEntry> entries;
  // An acceptable entry takes at least 80 bytes: 24 of fixed fields and two keys of at least 28. A
  // 1600-byte payload therefore can't hold more than 20, whatever count it claims.
  entries.reserve(std::min<std::uint64_t>(count, n / 80));
  ByteCursor c(payload, 8);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each field is tested on its own before it is read, so a cut-off index reports the end of the
    // first field that doesn't fit.
    if (!c.has(4)) return std::unexpected(short_index(c.end_after(4)));
    const std::uint32_t fl = c.u32();
    if (fl < 1 || fl > kMaxInternalKeyLen) return std::unexpected(F::InvalidLength{"first_key_len"});
    if (!c.has(fl)) return std::unexpected(short_index(c.end_after(fl)));
    const BytesView first = c.take(fl);
    if (!c.has(4)) return std::unexpected(short_index(c.end_after(4)));
    const std::uint32_t ll = c.u32();
    if (ll < 1 || ll > kMaxInternalKeyLen) return std::unexpected(F::InvalidLength{"last_key_len"});
    if (!c.has(ll)) return std::unexpected(short_index(c.end_after(ll)));
    const BytesView last = c.take(ll);
    if (!c.has(8)) return std::unexpected(short_index(c.end_after(8)));
    const std::uint64_t offset = c.u64();
    if (!c.has(4)) return std::unexpected(short_index(c.end_after(4)));
    const std::uint32_t frame_len = c.u32();
    if (!c.has(4)) return std::unexpected(short_index(c.end_after(4)));
    const std::uint32_t rows = c.u32();
    // The keys are copied out of the payload, so the decoded index does not depend on it
    // afterwards.
    auto entry = new_table_index_entry(to_bytes(first), to_bytes(last), offset, frame_len, rows);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  if (c.remaining() != 0) return std::unexpected(F::TrailingData{"table_index_block", c.remaining()});
  if (auto ok = check_table_index_entries(entries); !ok) return std::unexpected(ok.error());
  // The caller's count is compared last, so damage within the index is reported ahead of a
  // disagreement with the rest of the table.
  if (entries.size() != expected_count) return std::unexpected(F::InvalidValue{"index_entry_count"});
  return entries;
}

// Writes version 2 when key facts are present and version 1 when not; the two differ only in that
// number and in 24 bytes of facts at the end. It checks counts, ranges and key lengths, but does
// not decode the keys or compare them with one another.
std::expected<Bytes, StorageFormatError> encode_table_properties(const TableProperties& p) {
  if (p.row_count < 1 || p.row_count > kMaxTableRows) return std::unexpected(F::InvalidLength{"row_count"});
  if (p.data_block_count < 1 || p.data_block_count > kMaxDataBlocks) {
    return std::unexpected(F::InvalidLength{"data_block_count"});
  }
  if (p.commit_min > p.commit_max) return std::unexpected(F::InvalidValue{"commit_range"});
  if (p.min_key.empty() || p.min_key.size() > kMaxInternalKeyLen) {
    return std::unexpected(F::InvalidLength{"min_key_len"});
  }
  if (p.max_key.empty() || p.max_key.size() > kMaxInternalKeyLen) {
    return std::unexpected(F::InvalidLength{"max_key_len"});
  }
  if (p.key_facts) {
    // The facts are checked against the row count before writing, by the same rule the decoder
    // applies.
    if (auto ok = check_table_key_facts(*p.key_facts, p.row_count); !ok) return std::unexpected(ok.error());
  }
  Bytes out;
  // 64 is the 40 bytes of fixed fields plus the 24 that key facts add, so the buffer is large
  // enough for either version.
  out.reserve(64 + p.min_key.size() + p.max_key.size());
  put_u32_le(out, p.key_facts ? 2 : 1);
  put_u64_le(out, p.row_count);
  put_u32_le(out, p.data_block_count);
  put_u64_le(out, p.commit_min);
  put_u64_le(out, p.commit_max);
  put_u32_le(out, static_cast<std::uint32_t>(p.min_key.size()));
  put_bytes(out, p.min_key);
  put_u32_le(out, static_cast<std::uint32_t>(p.max_key.size()));
  put_bytes(out, p.max_key);
  if (p.key_facts) {
    put_u64_le(out, p.key_facts->key_count);
    put_u64_le(out, p.key_facts->live_key_count);
    put_u64_le(out, p.key_facts->expiring_key_count);
  }
  return out;
}

// Counts a physical key by the first of its versions to arrive. Rows must come in block order,
// newest version first, for that to be the key's latest state. If the newest is a tombstone and an
// older version has a value, the key adds 1 to key_count and nothing to live_key_count.
void TableKeyFactsTally::add(BytesView physical_key, bool tombstone, std::uint64_t expiry) {
  // any_ is needed for the first row, when last_key_ does not yet hold a key.
  if (any_ && bytes_equal(physical_key, last_key_)) return;  // an older version of the same key
  any_ = true;
  // A copy, so the caller's key bytes need not outlast the call.
  last_key_.assign(physical_key.begin(), physical_key.end());
  ++facts_.key_count;
  if (tombstone) return;
  ++facts_.live_key_count;
  if (expiry != 0) ++facts_.expiring_key_count;
}

// Tallies rows already sorted by internal key. Unsorted rows would count a key again each time it
// came back after another one.
TableKeyFacts table_key_facts_of(std::span<const KeyedRow> rows) {
  TableKeyFactsTally tally;
  for (const KeyedRow& r : rows) {
    tally.add(internal_key_physical_part(r.internal_key), r.row.is_tombstone, r.row.expiry);
  }
  return tally.facts();
}

// Holds the chain 1 <= key_count <= row_count and expiring <= live <= key_count. For 10 rows,
// facts of 4 keys, 3 live and 1 expiring pass; 4 live of 3 keys do not.
std::expected<void, StorageFormatError> check_table_key_facts(const TableKeyFacts& facts, std::uint64_t row_count) {
  if (facts.key_count < 1 || facts.key_count > row_count || facts.live_key_count > facts.key_count ||
      facts.expiring_key_count > facts.live_key_count) {
    return std::unexpected(F::InvalidValue{"table_key_facts"});
  }
  return {};
}

std::expected<TableProperties, StorageFormatError> decode_table_properties(BytesView payload) {
  const std::uint64_t n = payload.size();
  auto short_props = [n](std::uint64_t needed) { return F::InsufficientBytes{"table_properties_block", needed, n}; };
  const std::uint8_t* p = payload.data();
  if (n < 4) return std::unexpected(short_props(4));
  const std::uint32_t version = get_u32_le(p);
  if (version == 0) return std::unexpected(F::PreV1Format{"table_properties_block", 0});
  if (version > 2) return std::unexpected(F::FutureFormat{"table_properties_block", version, 2});
  // The sizes at which the fixed fields end: row count, block count, both commit bounds and the
  // smaller key's length. Going through them in turn makes the error state the end of the first
  // field that is cut off.
  for (std::uint64_t need : {12u, 16u, 24u, 32u, 36u}) {
    if (n < need) return std::unexpected(short_props(need));
  }
  // Widened to 64 bits so that the sums of offsets and key lengths below can't wrap.
  const std::uint64_t kmin = get_u32_le(p + 32);
  if (kmin < 1 || kmin > kMaxInternalKeyLen) return std::unexpected(F::InvalidLength{"min_key_len"});
  // The first test covers the smaller key's bytes, the second the four-byte length after them. The
  // second implies the first, but the split lets the error give the nearer end.
  if (n < 36 + kmin) return std::unexpected(short_props(36 + kmin));
  if (n < 40 + kmin) return std::unexpected(short_props(40 + kmin));
  const std::uint64_t kmax = get_u32_le(p + 36 + kmin);
  if (kmax < 1 || kmax > kMaxInternalKeyLen) return std::unexpected(F::InvalidLength{"max_key_len"});
  // With keys of 30 and 34 bytes, version 1 ends at 40 + 30 + 34 = 104 and version 2 at 128. The
  // payload must match exactly, so facts behind a version of 1 count as trailing data.
  const std::uint64_t end = 40 + kmin + kmax + (version == 2 ? 24 : 0);
  if (n < end) return std::unexpected(short_props(end));
  if (n > end) return std::unexpected(F::TrailingData{"table_properties_block", n - end});
  auto props = new_table_properties(get_u64_le(p + 4), get_u32_le(p + 12), get_u64_le(p + 16), get_u64_le(p + 24),
                                    Bytes(p + 36, p + 36 + kmin), Bytes(p + 40 + kmin, p + 40 + kmin + kmax));
  // A failed build leaves here with its error, and version 1 leaves with key_facts unset, which
  // tells the caller the table has no such counts.
  if (!props || version == 1) return props;
  const std::uint8_t* f = p + 40 + kmin + kmax;
  TableKeyFacts facts{get_u64_le(f), get_u64_le(f + 8), get_u64_le(f + 16)};
  if (auto ok = check_table_key_facts(facts, props->row_count); !ok) return std::unexpected(ok.error());
  props->key_facts = facts;
  return props;
}

// Ties a decoded block to the index entry that led to it. An absent key is treated as a mismatch,
// and the row count is compared before either key.
std::expected<void, StorageFormatError> check_data_block_against_index_entry(const TableIndexEntry& entry,
                                                                             std::uint64_t count,
                                                                             std::optional<BytesView> first_key,
                                                                             std::optional<BytesView> last_key) {
  if (count != entry.row_count) return std::unexpected(F::InvalidValue{"index_row_count"});
  if (!first_key || !bytes_equal(*first_key, entry.first_key)) {
    return std::unexpected(F::InvalidValue{"index_first_key"});
  }
  if (!last_key || !bytes_equal(*last_key, entry.last_key)) return std::unexpected(F::InvalidValue{"index_last_key"});
  return {};
}

namespace {

// decode_indexed_data_block's checks; the rows go to `rows` when given.
std::expected<void, StorageFormatError> indexed_data_block(const TableIndexEntry& entry, BytesView frame_bytes,
                                                           std::vector<KeyedRow>* rows) {
  auto frame = decode_block_frame(frame_bytes, BlockKind::Data);
  if (!frame) return std::unexpected(frame.error());
  // The bytes must hold exactly one frame. This is tested before the index's length, so surplus
  // bytes are reported as trailing data even when the index disagrees as well.
  if (frame->frame_len() != frame_bytes.size()) {
    return std::unexpected(F::TrailingData{"immutable_table", frame_bytes.size() - frame->frame_len()});
  }
  if (frame_bytes.size() != entry.block_frame_len) return std::unexpected(F::InvalidLength{"block_frame_len"});
  auto block = check_data_block_rows(frame->payload(), rows);
  if (!block) return std::unexpected(block.error());
  // The summary's own keys are passed as views, which is fine because `block` lives until the call
  // has returned.
  return check_data_block_against_index_entry(entry, block->row_count, BytesView(block->first_key),
                                              BytesView(block->last_key));
}

}  // namespace

// Collects the rows in a local vector, so a block that fails a late check, such as one against the
// index, yields its error and no rows.
std::expected<std::vector<KeyedRow>, StorageFormatError> decode_indexed_data_block(const TableIndexEntry& entry,
                                                                                   BytesView frame_bytes) {
  std::vector<KeyedRow> rows;
  if (auto ok = indexed_data_block(entry, frame_bytes, &rows); !ok) return std::unexpected(ok.error());
  return rows;
}

// Runs the same checks as decode_indexed_data_block without keeping the rows, so nothing is held
// per row but a key view.
std::expected<void, StorageFormatError> check_indexed_data_block(const TableIndexEntry& entry, BytesView frame_bytes) {
  return indexed_data_block(entry, frame_bytes, nullptr);
}

// Uses the unverified frame decoder and looks at entry framing alone; key order and rows are not
// examined. The offsets count from the start of the frame's payload, not of the frame, so later
// calls must pass that payload.
std::expected<std::vector<std::uint32_t>, StorageFormatError> decode_point_read_block(BytesView frame_bytes) {
  auto frame = decode_block_frame_unverified(frame_bytes, BlockKind::Data);
  if (!frame) return std::unexpected(frame.error());
  if (frame->frame_len() != frame_bytes.size()) {
    return std::unexpected(F::TrailingData{"immutable_table", frame_bytes.size() - frame->frame_len()});
  }
  return data_block_entry_offsets(frame->payload());
}

namespace {

// The state of one lookup as it walks entries in order.
struct LookupWalk {
  // Held by reference, so the probe must outlive the walk.
  const DataBlockProbe& probe;
  DataBlockLookup out;
  // Set once an entry at or after the seek key has been met.
  bool started = false;
  // Cleared when the answer is settled, by a row found or by a key beyond the target.
  bool open = true;
  // Set when an entry of the target key is met, even if its version is too new to return.
  bool on_target = false;
  bool passed = false;

  // Offers one entry; row_of decodes its row when needed.
  template <typename RowOf>
  std::expected<void, StorageFormatError> offer(BytesView key, RowOf&& row_of) {
    if (!open) return {};
    if (!started) {
      if (compare_bytes(key, probe.seek) < 0) return {};
      started = true;
    }
    out.entries_examined = saturating_add(out.entries_examined, 1);
    const BytesView physical = internal_key_physical_part(key);
    const int c = compare_bytes(physical, probe.target);
    if (c != 0) {
      // Entries ascend, so a larger key means the target can't follow. A smaller one just means
      // the walk has not arrived yet.
      if (c > 0) {
        passed = true;
        open = false;
      }
      return {};
    }
    on_target = true;
    const std::uint64_t version = internal_key_commit_version(key);
    if (probe.max_version && version > *probe.max_version) return {};
    auto row = row_of();
    if (!row) return std::unexpected(row.error());
    out.versions_examined = saturating_add(out.versions_examined, 1);
    if (probe.max_timestamp && row->timestamp > *probe.max_timestamp) return {};
    // A tombstone is returned like any other row, so the caller must look at its flag before
    // treating the key as present.
    out.row = std::move(*row);
    open = false;
    return {};
  }

  DataBlockLookup finish() {
    // True when the block ended among the target's versions with none of them accepted; older
    // versions may then lie in the next block. It moves the result out, so it is to be called
    // once, at the end.
    out.continues = on_target && !passed && !out.row;
    return std::move(out);
  }
};

}  // namespace

// Looks up a key while checking the block against its index entry. The loop goes on after the
// answer is found, because order, framing and the closing key checks need the whole block; a fault
// behind the answer still turns the result into an error. Rows are decoded only when the walk asks
// for them, so faults inside other rows go unreported.
std::expected<DataBlockLookup, StorageFormatError> find_in_data_block(const TableIndexEntry& entry,
                                                                      BytesView payload,
                                                                      const DataBlockProbe& probe,
                                                                      Bytes* offsets_out) {
  auto layout = read_block_layout(payload);
  if (!layout) return std::unexpected(layout.error());
  const std::uint32_t* count = &layout->count;
  LookupWalk walk{probe, {}};
  walk.out.entry_count = *count;
  // Offsets are appended as four little-endian bytes each, behind anything already in the buffer.
  // On an error, the ones written so far remain there.
  if (offsets_out != nullptr) offsets_out->reserve(offsets_out->size() + std::size_t{4} * *count);
  ByteCursor c(payload, layout->first_entry);
  BytesView first;
  BytesView previous;
  for (std::uint32_t i = 0; i < *count; ++i) {
    if (offsets_out != nullptr) {
      // A frame's length is a u32, so every entry start fits one.
      put_u32_le(*offsets_out, static_cast<std::uint32_t>(c.position()));
    }
    // Key and row are read apart, so a faulty key is reported before a fault in the row's length.
    auto read_key = read_entry_key(c, layout->compact);
    if (!read_key) return std::unexpected(read_key.error());
    const BytesView key = *read_key;
    if (key.size() < kMinInternalKeyLen) {
      return std::unexpected(F::InsufficientBytes{"internal_key", kMinInternalKeyLen, key.size()});
    }
    if (auto ok = check_physical_key_bytes(key.first(key.size() - 8)); !ok) return std::unexpected(ok.error());
    if (i > 0) {
      if (auto ok = check_key_after(previous, key); !ok) return std::unexpected(ok.error());
    } else {
      first = key;
    }
    previous = key;
    auto read_row = read_entry_row(c, layout->compact);
    if (!read_row) return std::unexpected(read_row.error());
    const BytesView row_bytes = *read_row;
    if (auto ok = walk.offer(key, [&] { return decode_entry_row_fast(key, row_bytes, layout->compact); }); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (c.remaining() != 0) return std::unexpected(F::TrailingData{"table_data_block", c.remaining()});
  if (*count != entry.row_count) return std::unexpected(F::InvalidValue{"index_row_count"});
  if (!bytes_equal(first, entry.first_key)) return std::unexpected(F::InvalidValue{"index_first_key"});
  // After the loop, `previous` is the block's last key. A count of at least 1 means both it and
  // `first` were set.
  if (!bytes_equal(previous, entry.last_key)) return std::unexpected(F::InvalidValue{"index_last_key"});
  return walk.finish();
}

namespace {

// Reads the framing of the entry at an offset the table was built with.
std::expected<EntryFrame, StorageFormatError> entry_at_offset(BytesView payload, std::uint32_t offset) {
  if (offset >= payload.size()) return std::unexpected(F::InvalidLength{"entry_offsets"});
  ByteCursor c(payload, offset);
  auto f = read_entry_frame(c, is_compact_payload(payload));
  if (!f) return f;
  // Eight bytes are the least needed to split off the version. The stricter minimum is applied in
  // find_in_data_block_from, when a row is to be decoded.
  if (f->key.size() < 8) return std::unexpected(F::InsufficientBytes{"internal_key", 8, f->key.size()});
  return f;
}

}  // namespace

// Looks onward from entry index `start`, stopping as soon as the walk closes. `start` must be the
// first entry at or after the seek key, because the comparison with it is skipped here. A start at
// the end of the offsets examines nothing and finds no row.
std::expected<DataBlockLookup, StorageFormatError> find_in_data_block_from(BytesView payload,
                                                                           std::span<const std::uint32_t> offsets,
                                                                           std::size_t start,
                                                                           const DataBlockProbe& probe) {
  LookupWalk walk{probe, {}};
  walk.out.entry_count = offsets.size();
  walk.started = true;
  const bool compact = is_compact_payload(payload);
  for (std::size_t i = start; i < offsets.size() && walk.open; ++i) {
    auto f = entry_at_offset(payload, offsets[i]);
    if (!f) return std::unexpected(f.error());
    const BytesView key = f->key;
    const BytesView row_bytes = f->row;
    // The key's length and physical part are checked just here, for an entry that matches the
    // target and the version limit. Entries passed over are framed and compared, nothing more.
    auto ok = walk.offer(key, [&]() -> std::expected<StorageRow, StorageFormatError> {
      if (key.size() < kMinInternalKeyLen) {
        return std::unexpected(F::InsufficientBytes{"internal_key", kMinInternalKeyLen, key.size()});
      }
      if (auto ok = check_physical_key_bytes(internal_key_physical_part(key)); !ok) return std::unexpected(ok.error());
      StorageRowExpectation expect{internal_key_physical_part(key), internal_key_commit_version(key)};
      // Unlike decode_entry_row_fast, a refused plain row is not decoded again on an ordered path;
      // the error of this one attempt is returned.
      if (!compact) return decode_storage_row(row_bytes, &expect);
      StorageRow row;
      if (auto ok = decode_compact_row_into(row_bytes, expect, row); !ok) return std::unexpected(ok.error());
      return row;
    });
    if (!ok) return std::unexpected(ok.error());
  }
  return walk.finish();
}

// The returned key is a view into the payload. It has been framed and has at least eight bytes,
// but its physical part is unchecked.
std::expected<BytesView, StorageFormatError> data_block_entry_key(BytesView payload, std::uint32_t offset) {
  auto f = entry_at_offset(payload, offset);
  if (!f) return std::unexpected(f.error());
  return f->key;
}

// Finds the first entry whose key is not below the seek key, then hands over to the forward walk.
// The offsets must be in key order. With 7 entries and the answer at index 5, the middles tried
// are 3, 5 and 4, which leave lo at 5.
std::expected<DataBlockLookup, StorageFormatError> find_in_data_block_by_offsets(
    BytesView payload, std::span<const std::uint32_t> offsets, const DataBlockProbe& probe) {
  std::size_t lo = 0;
  std::size_t hi = offsets.size();
  while (lo < hi) {
    // Written as a distance added to `lo`, so the sum of two large indexes can't overflow.
    const std::size_t mid = lo + (hi - lo) / 2;
    auto f = entry_at_offset(payload, offsets[mid]);
    if (!f) return std::unexpected(f.error());
    if (compare_bytes(f->key, probe.seek) < 0) {
      // Entries up to `lo` exclusive are below the seek key and those from `hi` on are not. If the
      // whole block is below it, lo ends at offsets.size() and the lookup comes back empty.
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return find_in_data_block_from(payload, offsets, lo, probe);
}

}  // namespace velmor::storage
