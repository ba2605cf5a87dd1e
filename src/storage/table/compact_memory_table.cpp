#include "storage/table/compact_memory_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/panic.h"
#include "core/saturating.h"
#include "storage/base/short_copy.h"
#include "storage/keys/byte_order.h"
#include "storage/keys/internal_key.h"
#include "storage/table/scan_bounded_cursor.h"

namespace velmor::storage {
namespace {

std::size_t varint_size(std::uint64_t v) { return compact_varint_size(v); }

std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(v);
  return out;
}

// The table wrote every varint itself: no bound checks on the way back.
const std::uint8_t* get_varint(const std::uint8_t* in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t b = *in++;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return in;
  }
}

std::uint8_t* put_fixed(std::uint8_t* out, std::uint64_t v, std::uint8_t width) {
  for (std::uint8_t i = 0; i < width; ++i) *out++ = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// put_fixed into a buffer that ends at `limit`, rows written front to back:
// where eight bytes fit, one store, the bytes past `width` left for what is
// written next to write over.
std::uint8_t* put_fixed_word(std::uint8_t* out, std::uint64_t v, std::uint8_t width, const std::uint8_t* limit) {
  if (std::endian::native != std::endian::little || limit - out < 8) return put_fixed(out, v, width);
  std::memcpy(out, &v, sizeof v);
  return out + width;
}

std::uint64_t get_fixed(const std::uint8_t* in, std::uint8_t width) {
  std::uint64_t v = 0;
  for (std::uint8_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return v;
}

std::uint8_t width_of(std::uint64_t range) {
  return static_cast<std::uint8_t>((std::bit_width(range) + 7) / 8);
}

constexpr std::uint8_t kTombstoneFlag = 1;
constexpr std::uint8_t kExpiryFlag = 2;
constexpr std::uint8_t kKeptValueFlag = 4;
constexpr std::uint8_t kComposedValueFlag = 8;
constexpr std::size_t kKeptValueAddressBytes = kCompactKeptValueAddressBytes;
constexpr std::uint64_t kRowsBetweenStopChecks = 4096;
// Per row of a table object beyond its key, physical key and value: entry and
// row framing, the fixed fields and the block index share.
constexpr std::uint64_t kStoredRowOverhead = 40;

void version_bytes(std::uint64_t version, std::uint8_t (&out)[8]) {
  const std::uint64_t inverted = ~version;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(inverted >> (56 - 8 * i));
}

// Compares `piece` with the front of `rest` and consumes it; nonzero when
// they differ (or `rest` ends inside `piece`: the row key is then longer).
int compare_piece(BytesView piece, BytesView& rest) {
  const std::size_t n = std::min(piece.size(), rest.size());
  if (n != 0) {
    if (const int c = std::memcmp(piece.data(), rest.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  if (rest.size() < piece.size()) return 1;
  rest = rest.subspan(n);
  return 0;
}

template <class Visit>
bool walk_visible(const FrozenTable& frozen, const std::function<bool()>& stop, Visit&& visit) {
  std::uint64_t seen = 0;
  for (const SkiplistNode* n = frozen.memory->rows().first(); n; n = n->next(0)) {
    if (!memory_node_visible(*n, frozen.sequence_bound)) continue;
    if (seen++ % kRowsBetweenStopChecks == 0 && stop && stop()) return false;
    if (!visit(CompactRowInput{n->key(), n->timestamp(), n->expiry(), n->tombstone(), n->value()})) return false;
  }
  return true;
}

// Whether the row's value is pointed to, not held: a table given a keeper
// points to a kept value longer than an address.
bool points_to_value(bool keeps, const CompactRowInput& n) {
  return keeps && n.value_kept && n.value_writer == nullptr && compact_points_to_kept_value(n.value.size());
}

// What a row takes in the packed rows, counting its whole physical key (the
// shared prefix is cut, and the version and timestamp widths added, once
// they are known): exact but for the key suffix length's varint, which may
// take a byte less. `taken` is n.taken_size().
[[gnu::always_inline]] inline std::uint64_t unpacked_row_bytes(std::size_t internal_key_size, const CompactRowInput& n,
                                                              std::size_t taken, bool pointed) {
  return compact_outline_row_bytes(internal_key_size, taken, pointed) + (n.expiry != 0 ? 8 : 0);
}

// A packed row after its key, version and timestamp: the flags, the expiry
// when there is one, then the value: a kept value's length and address, or
// `taken` bytes (n.taken_size()) from the writer or the value itself.
[[gnu::always_inline]] inline std::uint8_t* put_row_tail(std::uint8_t* out, const CompactRowInput& n, std::size_t taken,
                                                        bool pointed, bool composed) {
  *out++ = static_cast<std::uint8_t>((n.tombstone ? kTombstoneFlag : 0) | (n.expiry != 0 ? kExpiryFlag : 0) |
                                     (pointed ? kKeptValueFlag : 0) | (composed ? kComposedValueFlag : 0));
  if (n.expiry != 0) out = put_fixed(out, n.expiry, 8);
  if (pointed) {
    out = put_varint(out, n.value.size());
    const std::uint8_t* address = n.value.data();
    std::memcpy(out, &address, kKeptValueAddressBytes);
    return out + kKeptValueAddressBytes;
  }
  out = put_varint(out, taken);
  if (n.value_writer != nullptr) {
    n.value_writer->write(n.value_row, out);
  } else if (taken != 0) {
    std::memcpy(out, n.value.data(), taken);
  }
  return out + taken;
}

}  // namespace

std::uint64_t compact_outline_row_bytes(std::size_t internal_key_size, const CompactRowInput& row, bool kept) {
  return unpacked_row_bytes(internal_key_size, row, row.taken_size(), points_to_value(kept, row));
}

class CompactKeyPlacer;

class CompactTableBuilder {
 public:
  using Built = std::expected<std::optional<std::shared_ptr<const CompactMemoryTable>>, TableRuntimeError>;
  // `walk(visit)` hands every row to `visit` in key order (twice: the same
  // rows each time) and answers false when it stopped early.
  template <class Walk>
  static Built build(const Walk& walk, CompactValueKeeper keeper = {}, const CompactRowsOutline* outline = nullptr);

 private:
  // The rows packed in one walk by what `outline` says of them; none when
  // the walk does not bear it out (the rows are then packed in two walks).
  template <class Walk>
  static std::optional<Built> build_in_one_walk(const Walk& walk, CompactValueKeeper& keeper,
                                                const CompactRowsOutline& outline);
  // What both builds do once the rows are written, their keys in `keys`.
  static Built finish(std::shared_ptr<CompactMemoryTable> table, std::uint64_t used, CompactValueKeeper& keeper,
                      CompactKeyPlacer& keys);
  // A placer sized for exactly the table's physical keys, given each of them
  // read back from the written rows.
  static void place_written_keys(const CompactMemoryTable& t, std::uint64_t keys, CompactKeyPlacer& placer);
};

namespace {

// The bytes two keys share at their front: the index of the first byte at
// which they differ, or the shorter one's length when it begins the other.
// Asked twice of every row a bulk write packs, on a few dozen bytes: made
// part of the caller, the call would cost about what the look does.
[[gnu::always_inline]] inline std::size_t shared_prefix_size(BytesView a, BytesView b) {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
#if defined(__SSE2__)
  // Keys share long heads (branch, key space, storage space, the rows' own
  // prefix): sixteen bytes at a time first.
  for (; i + 16 <= common; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data() + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + i));
    const auto differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) & 0xFFFFu;
    if (differ != 0) return i + static_cast<std::size_t>(std::countr_zero(differ));
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= common; i += 8) {
      std::uint64_t x = 0, y = 0;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) return i + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
    }
    // The last few bytes in the word that ends with them: its bytes before
    // `i` are known to agree, so the first that differs is at `i` or after.
    if (i < common && common >= 8) {
      std::uint64_t x = 0, y = 0;
      std::memcpy(&x, a.data() + common - 8, 8);
      std::memcpy(&y, b.data() + common - 8, 8);
      return x == y ? common : common - 8 + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
    }
    // Below a word (a key's suffix past the table's prefix is often that
    // short): two halves that overlap where the length is not theirs.
    if (common >= 4 && common < 8) {
      std::uint32_t x = 0, y = 0;
      std::memcpy(&x, a.data(), 4);
      std::memcpy(&y, b.data(), 4);
      if (x != y) return static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
      std::memcpy(&x, a.data() + common - 4, 4);
      std::memcpy(&y, b.data() + common - 4, 4);
      return x == y ? common : common - 4 + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
    }
  }
  while (i < common && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

// The table's key filter and key index, filled as the rows are written
// instead of from a list of every key made first (16 B a key, mapped fresh
// for each table). A key's filter block and index bucket are asked for when
// its hash is known, and keys are placed a run at a time once the run after
// theirs is pending too, so the walk does not wait on memory at each key.
// Keys are placed in the order they are added: the index is the one the
// list would build.
class CompactKeyPlacer {
 public:
  // Room for `keys` keys; more is a fault.
  explicit CompactKeyPlacer(std::uint64_t keys)
      : filter_(static_cast<std::size_t>(keys)), index_(static_cast<std::size_t>(keys)) {}

  // Once for every key a table is packed with: made part of the packing
  // walk rather than called from it.
  [[gnu::always_inline]] void add(std::uint64_t hash, std::uint32_t entry) {
    filter_.prefetch_add(hash);
    index_.prefetch_place(hash);
    pending_[added_ % (2 * kRun)] = {hash, entry};
    ++added_;
    if (added_ - placed_ == 2 * kRun) place_run();
  }
  std::uint64_t added() const { return added_; }

  // The keys still pending placed, then the filter and index handed to `t`.
  void finish_into(CompactMemoryTable& t) {
    while (placed_ < added_) place_run();
    t.filter_.emplace(std::move(filter_));
    t.index_.emplace(std::move(index_));
  }

 private:
  static constexpr std::uint64_t kRun = 16;
  // The oldest pending run (or what there is of it): runs start at a
  // multiple of kRun, so each lies whole in one half of pending_.
  void place_run() {
    const std::uint64_t n = std::min(kRun, added_ - placed_);
    const std::span<const std::pair<std::uint64_t, std::uint32_t>> run(pending_ + placed_ % (2 * kRun), n);
    filter_.add(run);
    index_.place(run);
    placed_ += n;
  }

  MemoryKeyFilter filter_;
  InPlaceKeyIndex index_;
  std::uint64_t added_ = 0;
  std::uint64_t placed_ = 0;
  std::pair<std::uint64_t, std::uint32_t> pending_[2 * kRun] = {};
};

CompactTableBuilder::Built CompactTableBuilder::finish(std::shared_ptr<CompactMemoryTable> table, std::uint64_t used,
                                                       CompactValueKeeper& keeper, CompactKeyPlacer& keys) {
  CompactMemoryTable& t = *table;
  // A suffix length may take a byte less than the physical length it was
  // sized by; the buffer keeps that slack as capacity, never as rows.
  t.data_.resize(used);
  t.keeper_ = std::move(keeper.holder);
  t.kept_bytes_ = t.keeper_ != nullptr ? keeper.bytes : 0;
  t.composer_ = std::move(keeper.composer);
  keys.finish_into(t);
  return std::optional<std::shared_ptr<const CompactMemoryTable>>(std::shared_ptr<const CompactMemoryTable>(std::move(table)));
}

void CompactTableBuilder::place_written_keys(const CompactMemoryTable& t, std::uint64_t keys, CompactKeyPlacer& placer) {
  MemoryKeyPrefixHash hash(t.prefix_.size());
  Bytes physical(t.prefix_.begin(), t.prefix_.end());
  BytesView previous;
  for (std::uint32_t at = 0; at < t.end_offset();) {
    const CompactMemoryTable::RowView row = t.row_at(at);
    if (at == 0 || !bytes_equal(previous, row.suffix)) {
      if (placer.added() == keys) velmor::panic("a packed table holds more keys than it counted");
      physical.resize(t.prefix_.size());
      physical.insert(physical.end(), row.suffix.begin(), row.suffix.end());
      placer.add(hash(physical), at);
    }
    previous = row.suffix;
    at = row.next;
  }
}

template <class Walk>
std::optional<CompactTableBuilder::Built> CompactTableBuilder::build_in_one_walk(const Walk& walk,
                                                                                 CompactValueKeeper& keeper,
                                                                                 const CompactRowsOutline& o) {
  const bool keeps = keeper.holder != nullptr;
  if (o.rows == 0 || o.first_key.size() < kMinInternalKeyLen || o.last_key.size() < kMinInternalKeyLen ||
      o.version_min > o.version_max || o.timestamp_min > o.timestamp_max) {
    return std::nullopt;
  }
  std::shared_ptr<CompactMemoryTable> table(new CompactMemoryTable());
  CompactMemoryTable& t = *table;
  // Everything the sizing walk would find, taken from the outline; the walk
  // checks each of it as it goes and gives up at the first row that differs.
  const std::size_t shared =
      shared_prefix_size(internal_key_physical_part(o.first_key), internal_key_physical_part(o.last_key));
  const BytesView prefix = internal_key_physical_part(o.first_key).first(shared);
  t.prefix_.assign(prefix.begin(), prefix.end());
  t.version_base_ = o.version_min;
  t.commit_max_ = o.version_max;
  t.timestamp_base_ = o.timestamp_min;
  t.timestamp_max_ = o.timestamp_max;
  t.version_width_ = width_of(o.version_max - o.version_min);
  t.timestamp_width_ = width_of(o.timestamp_max - o.timestamp_min);
  t.first_key_.assign(o.first_key.begin(), o.first_key.end());
  t.last_key_.assign(o.last_key.begin(), o.last_key.end());
  t.row_count_ = o.rows;
  const std::uint64_t widths = t.version_width_ + t.timestamp_width_;
  if (o.row_bytes < o.rows * shared) return std::nullopt;
  const std::uint64_t bytes = o.row_bytes - o.rows * shared + o.rows * widths;
  // Offsets into the rows are 32 bits, and the index keeps UINT32_MAX free.
  if (bytes >= InPlaceKeyIndex::kNone) return std::nullopt;
  t.data_.resize(bytes);
  t.restarts_.reserve((o.rows + kCompactRestartInterval - 1) / kCompactRestartInterval);
  // Sized for a key a row: a group's rows are nearly always of distinct
  // keys; when some share one, the keys are placed again in a placer of the
  // right size once counted, so the table is the one two walks build.
  CompactKeyPlacer keys(o.rows);
  std::uint8_t* const begin = t.data_.data();
  const std::uint8_t* const limit = begin + bytes;
  std::uint8_t* out = begin;
  std::uint64_t filled = 0, sized = 0, stored = 0;
  std::uint64_t vmin = UINT64_MAX, vmax = 0, tmin = UINT64_MAX, tmax = 0;
  // The walk may make each key in a buffer it reuses: the key before is
  // read back for the order check from what the table keeps of it, the
  // shared prefix, the suffix as written into the rows and the version.
  const BytesView table_prefix(t.prefix_);
  BytesView previous_suffix;
  std::uint64_t previous_version = 0;
  const auto previous_key = [&] {
    Bytes key(t.prefix_.begin(), t.prefix_.end());
    key.insert(key.end(), previous_suffix.begin(), previous_suffix.end());
    append_version_suffix(key, previous_version);
    return key;
  };
  std::optional<TableRuntimeError> refused;
  bool differs = false;
  MemoryKeyPrefixHash hash(shared);
  const bool walked = walk([&](const CompactRowInput& n) {
    const BytesView key = n.internal_key;
    // Refused or found unsuitable at the row the sizing walk would refuse
    // it or find it so, as it would.
    if (key.size() < kMinInternalKeyLen) {
      differs = true;
      return false;
    }
    const BytesView physical = key.first(key.size() - 8);
    const std::uint64_t version = ~read_u64_be(key.data() + key.size() - 8);
    bool new_physical = true;
    if (filled != 0) {
      // A key without the table's prefix is none the outline told of, in
      // order or not (the two walks then tell which); the first row has it.
      if (physical.size() < shared || shared_prefix_size(physical.first(shared), table_prefix) != shared) {
        differs = true;
        return false;
      }
      // Past the prefix, one look at where the key parts from the one before
      // tells its order and whether it is a new physical key. Whole keys
      // compare byte by byte: where the suffix before is a front of this
      // key's, the version bytes before compare on with what follows it.
      const BytesView rest = key.subspan(shared);
      const std::size_t at = shared_prefix_size(previous_suffix, rest);
      int order = 0;
      if (at < previous_suffix.size()) {
        order = at == rest.size() || previous_suffix[at] > rest[at] ? 1 : -1;
      } else {
        std::uint8_t previous_version_bytes[8];
        version_bytes(previous_version, previous_version_bytes);
        BytesView after = rest.subspan(at);
        order = compare_piece(BytesView(previous_version_bytes, 8), after);
        if (order == 0) order = after.empty() ? 0 : -1;
      }
      if (order >= 0) {
        refused = order == 0 ? TableRuntimeError{TableRuntimeError::DuplicateInternalKey{Bytes(key.begin(), key.end())}}
                             : TableRuntimeError{TableRuntimeError::InvalidRowOrder{previous_key(), Bytes(key.begin(), key.end())}};
        return false;
      }
      new_physical = at < previous_suffix.size() || physical.size() - shared != previous_suffix.size();
    } else if (!bytes_equal(key, o.first_key)) {
      differs = true;
      return false;
    }
    if (filled == o.rows || version < o.version_min || version > o.version_max || n.timestamp < o.timestamp_min ||
        n.timestamp > o.timestamp_max) {
      differs = true;
      return false;
    }
    const bool pointed = points_to_value(keeps, n);
    const bool composed = n.value_composed;
    if (composed && (keeper.composer == nullptr || n.value_writer == nullptr)) velmor::panic("a row piece without its composer");
    const std::size_t taken = n.value_writer != nullptr ? n.value_writer->size(n.value_row) : n.value.size();
    sized += unpacked_row_bytes(key.size(), n, taken, pointed) - shared + widths;
    // More than the outline said: nothing is written past the rows.
    if (sized > bytes) {
      differs = true;
      return false;
    }
    vmin = std::min(vmin, version);
    vmax = std::max(vmax, version);
    tmin = std::min(tmin, n.timestamp);
    tmax = std::max(tmax, n.timestamp);
    stored += key.size() + physical.size() + n.value_size() + kStoredRowOverhead;

    const std::uint32_t offset = static_cast<std::uint32_t>(out - begin);
    if (filled % kCompactRestartInterval == 0) t.restarts_.push_back(offset);
    const BytesView suffix = physical.subspan(shared);
    if (new_physical) keys.add(hash(physical), offset);
    out = put_varint(out, suffix.size());
    copy_short_bytes(suffix, out);
    previous_suffix = BytesView(out, suffix.size());
    previous_version = version;
    out += suffix.size();
    out = put_fixed_word(out, version - o.version_min, t.version_width_, limit);
    out = put_fixed_word(out, n.timestamp - o.timestamp_min, t.timestamp_width_, limit);
    out = put_row_tail(out, n, taken, pointed, composed);
    ++filled;
    return true;
  });
  if (refused) return Built(std::unexpected(std::move(*refused)));
  // The table the two walks would build is this one only when the outline
  // held for every row: the same bounds, the same last key, the same size.
  if (!walked || differs || filled != o.rows || sized != bytes || !bytes_equal(previous_key(), o.last_key) ||
      vmin != o.version_min || vmax != o.version_max || tmin != o.timestamp_min || tmax != o.timestamp_max) {
    return std::nullopt;
  }
  t.stored_estimate_ = stored;
  const auto used = static_cast<std::uint64_t>(out - begin);
  if (keys.added() == o.rows) return finish(std::move(table), used, keeper, keys);
  const std::uint64_t distinct = keys.added();
  keys = CompactKeyPlacer(0);
  CompactKeyPlacer exact(distinct);
  t.data_.resize(used);
  place_written_keys(t, distinct, exact);
  return finish(std::move(table), used, keeper, exact);
}

template <class Walk>
CompactTableBuilder::Built CompactTableBuilder::build(const Walk& walk, CompactValueKeeper keeper,
                                                      const CompactRowsOutline* outline) {
  if (outline != nullptr) {
    if (auto built = build_in_one_walk(walk, keeper, *outline)) return std::move(*built);
  }
  const bool keeps = keeper.holder != nullptr;
  // Whether the row holds a piece the composer makes its value of.
  const auto composed_value = [&](const CompactRowInput& n) {
    if (!n.value_composed) return false;
    if (keeper.composer == nullptr || n.value_writer == nullptr) velmor::panic("a row piece without its composer");
    return true;
  };
  using Out = std::optional<std::shared_ptr<const CompactMemoryTable>>;
  // Sizing walk: the bounds the packed widths come from and an upper bound
  // of the bytes (exact but for the suffix lengths' varints).
  std::uint64_t rows = 0, keys = 0, bytes = 0, stored = 0;
  std::uint64_t vmin = UINT64_MAX, vmax = 0, tmin = UINT64_MAX, tmax = 0;
  // A walk may make each row's key in a buffer it reuses: a key is read only
  // while its row is visited, the first and the one before kept here.
  Bytes first_copy, last_copy;
  BytesView first, last;
  bool suitable = true;
  std::optional<TableRuntimeError> refused;
  const bool walked = walk([&](const CompactRowInput& n) {
    const BytesView key = n.internal_key;
    if (key.size() < kMinInternalKeyLen) {
      suitable = false;
      return false;
    }
    if (rows != 0) {
      const int order = compare_bytes(last, key);
      if (order >= 0) {
        refused = order == 0 ? TableRuntimeError{TableRuntimeError::DuplicateInternalKey{Bytes(key.begin(), key.end())}}
                             : TableRuntimeError{TableRuntimeError::InvalidRowOrder{Bytes(last.begin(), last.end()),
                                                                                     Bytes(key.begin(), key.end())}};
        return false;
      }
      if (!bytes_equal(internal_key_physical_part(last), internal_key_physical_part(key))) ++keys;
    } else {
      first_copy.assign(key.begin(), key.end());
      first = first_copy;
      keys = 1;
    }
    last_copy.assign(key.begin(), key.end());
    last = last_copy;
    ++rows;
    const std::uint64_t version = internal_key_commit_version(key);
    vmin = std::min(vmin, version);
    vmax = std::max(vmax, version);
    tmin = std::min(tmin, n.timestamp);
    tmax = std::max(tmax, n.timestamp);
    const std::size_t physical = key.size() - 8;
    bytes += unpacked_row_bytes(key.size(), n, n.taken_size(), points_to_value(keeps, n));
    stored += key.size() + physical + n.value_size() + kStoredRowOverhead;
    return true;
  });
  if (refused) return std::unexpected(std::move(*refused));
  if (!walked) return Out();
  if (!suitable || rows == 0) return Out();

  std::shared_ptr<CompactMemoryTable> table(new CompactMemoryTable());
  CompactMemoryTable& t = *table;
  const BytesView first_physical = internal_key_physical_part(first);
  const BytesView last_physical = internal_key_physical_part(last);
  const std::size_t shared = shared_prefix_size(first_physical, last_physical);
  t.prefix_.assign(first_physical.begin(), first_physical.begin() + static_cast<std::ptrdiff_t>(shared));
  t.version_base_ = vmin;
  t.commit_max_ = vmax;
  t.timestamp_base_ = tmin;
  t.timestamp_max_ = tmax;
  t.version_width_ = width_of(vmax - vmin);
  t.timestamp_width_ = width_of(tmax - tmin);
  t.first_key_ = std::move(first_copy);
  t.last_key_.assign(last.begin(), last.end());
  t.row_count_ = rows;
  t.stored_estimate_ = stored;
  // The prefix is cut from every row; the widths are added.
  bytes = bytes - rows * shared + rows * (t.version_width_ + t.timestamp_width_);
  // Offsets into the rows are 32 bits, and the index keeps UINT32_MAX free.
  if (bytes >= InPlaceKeyIndex::kNone) return Out();

  t.data_.resize(bytes);
  t.restarts_.reserve((rows + kCompactRestartInterval - 1) / kCompactRestartInterval);
  CompactKeyPlacer placer(keys);
  std::uint8_t* out = t.data_.data();
  std::uint64_t filled = 0;
  // The previous row's key suffix, read back from the rows written: a new
  // physical key starts where the suffix differs (all keys share the prefix).
  BytesView previous_suffix;
  const bool packed = walk([&](const CompactRowInput& n) {
    // The table does not change between the walks: it takes no more rows.
    if (filled == rows) velmor::panic("frozen table gained rows while packed");
    const std::uint32_t offset = static_cast<std::uint32_t>(out - t.data_.data());
    if (filled % kCompactRestartInterval == 0) t.restarts_.push_back(offset);
    const BytesView key = n.internal_key;
    const BytesView physical = internal_key_physical_part(key);
    const BytesView suffix = physical.subspan(shared);
    if (filled == 0 || !bytes_equal(previous_suffix, suffix)) {
      if (placer.added() == keys) velmor::panic("frozen table gained keys while packed");
      placer.add(memory_key_hash(physical), offset);
    }
    out = put_varint(out, suffix.size());
    if (!suffix.empty()) std::memcpy(out, suffix.data(), suffix.size());
    previous_suffix = BytesView(out, suffix.size());
    out += suffix.size();
    out = put_fixed(out, internal_key_commit_version(key) - vmin, t.version_width_);
    out = put_fixed(out, n.timestamp - tmin, t.timestamp_width_);
    const bool pointed = points_to_value(keeps, n);
    const std::size_t taken = n.taken_size();
    // The sizing walk counted every byte: a writer's value that grew since would run past the rows.
    if (n.value_writer != nullptr && static_cast<std::uint64_t>(out - t.data_.data()) + 1 + (n.expiry != 0 ? 8 : 0) +
                                             varint_size(taken) + taken > bytes) {
      velmor::panic("a row value grew while packed");
    }
    out = put_row_tail(out, n, taken, pointed, composed_value(n));
    ++filled;
    return true;
  });
  if (!packed) return Out();
  const auto used = static_cast<std::uint64_t>(out - t.data_.data());
  if (filled != rows || used > bytes || placer.added() != keys) velmor::panic("frozen table rows changed while packed");
  return finish(std::move(table), used, keeper, placer);
}

std::expected<std::optional<std::shared_ptr<const CompactMemoryTable>>, TableRuntimeError> build_compact_memory_table(
    const FrozenTable& frozen, const std::function<bool()>& stop) {
  // A table written packed is taken as it is.
  if (frozen.compact) return std::optional<std::shared_ptr<const CompactMemoryTable>>(frozen.compact);
  return CompactTableBuilder::build(
      [&](const auto& visit) { return walk_visible(frozen, stop, visit); });
}

namespace {

// A walk of runs as the builder takes it, a row at a time: the rows of each
// run handed on within one call, so the builder's handling of a row is made
// part of the loop over the run rather than called row by row through a
// reference to it.
template <class Visit>
bool visit_runs(FunctionRef<bool(FunctionRef<bool(std::span<const CompactRowInput>)>)> walk, const Visit& visit) {
  return walk([&](std::span<const CompactRowInput> run) {
    for (const CompactRowInput& row : run) {
      if (!visit(row)) return false;
    }
    return true;
  });
}

}  // namespace

std::expected<std::optional<std::shared_ptr<const CompactMemoryTable>>, TableRuntimeError>
build_compact_memory_table_from_rows(std::span<const CompactRowInput> rows) {
  return build_compact_memory_table_from_runs([&](FunctionRef<bool(std::span<const CompactRowInput>)> visit) {
    return visit(rows);
  });
}

std::expected<std::optional<std::shared_ptr<const CompactMemoryTable>>, TableRuntimeError>
build_compact_memory_table_from_runs(FunctionRef<bool(FunctionRef<bool(std::span<const CompactRowInput>)>)> walk,
                                     CompactValueKeeper keeper, const CompactRowsOutline* outline) {
  return CompactTableBuilder::build([&](const auto& visit) { return visit_runs(walk, visit); }, std::move(keeper),
                                    outline);
}

std::expected<std::optional<std::shared_ptr<const CompactMemoryTable>>, TableRuntimeError>
build_compact_memory_table_from_walk(FunctionRef<bool(FunctionRef<bool(const CompactRowInput&)>)> walk,
                                     CompactValueKeeper keeper, const CompactRowsOutline* outline) {
  return CompactTableBuilder::build([&](const auto& visit) { return walk(visit); }, std::move(keeper), outline);
}

std::uint64_t CompactMemoryTable::resident_bytes() const {
  std::uint64_t n = sizeof(*this) + prefix_.capacity() + data_.capacity() +
                    restarts_.capacity() * sizeof(std::uint32_t) + first_key_.capacity() + last_key_.capacity() +
                    kept_bytes_;
  if (composer_) n += composer_->held_bytes();
  if (filter_) n += filter_->byte_size();
  if (index_) n += index_->byte_size();
  return n;
}

CompactMemoryTable::RowView CompactMemoryTable::row_at(std::uint32_t offset) const {
  RowView r;
  const std::uint8_t* p = data_.data() + offset;
  std::uint64_t n = 0;
  p = get_varint(p, n);
  r.suffix = BytesView(p, n);
  p += n;
  r.commit_version = version_base_ + get_fixed(p, version_width_);
  p += version_width_;
  r.timestamp = timestamp_base_ + get_fixed(p, timestamp_width_);
  p += timestamp_width_;
  const std::uint8_t flags = *p++;
  r.tombstone = (flags & kTombstoneFlag) != 0;
  if ((flags & kExpiryFlag) != 0) {
    r.expiry = get_fixed(p, 8);
    p += 8;
  }
  p = get_varint(p, n);
  if ((flags & kKeptValueFlag) != 0) {
    const std::uint8_t* address = nullptr;
    std::memcpy(&address, p, kKeptValueAddressBytes);
    r.value = BytesView(address, n);
    p += kKeptValueAddressBytes;
  } else {
    r.value = BytesView(p, n);
    r.composed = (flags & kComposedValueFlag) != 0;
    p += n;
  }
  r.next = static_cast<std::uint32_t>(p - data_.data());
  return r;
}

int CompactMemoryTable::compare_row_key(const RowView& row, BytesView key) const {
  BytesView rest = key;
  if (const int c = compare_piece(prefix_, rest); c != 0) return c;
  if (const int c = compare_piece(row.suffix, rest); c != 0) return c;
  std::uint8_t version[8];
  version_bytes(row.commit_version, version);
  if (const int c = compare_piece(BytesView(version, 8), rest); c != 0) return c;
  return rest.empty() ? 0 : -1;
}

bool CompactMemoryTable::row_has_physical(const RowView& row, BytesView physical) const {
  return physical.size() == prefix_.size() + row.suffix.size() && bytes_start_with(physical, prefix_) &&
         bytes_equal(physical.subspan(prefix_.size()), row.suffix);
}

std::uint32_t CompactMemoryTable::seek(BytesView key) const {
  // The last restart row below the key, then row by row from it.
  std::size_t lo = 0, hi = restarts_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (compare_row_key(row_at(restarts_[mid]), key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0) return 0;
  std::uint32_t at = restarts_[lo - 1];
  const std::uint32_t end = lo < restarts_.size() ? restarts_[lo] : end_offset();
  while (at < end) {
    const RowView r = row_at(at);
    if (compare_row_key(r, key) >= 0) return at;
    at = r.next;
  }
  return at;
}

std::optional<std::uint32_t> CompactMemoryTable::find_newest(BytesView physical, std::uint64_t hash) const {
  if (!bytes_start_with(physical, prefix_) || !filter_->may_contain_hash(hash)) return std::nullopt;
  const std::uint32_t at = index_->find(hash, [&](std::uint32_t offset) {
    // A row is longer than its key: its value runs on into the next lines
    // (a 100-byte value crosses two or three), which then load beside the
    // first instead of after it.
    __builtin_prefetch(data_.data() + offset + 64);
    __builtin_prefetch(data_.data() + offset + 128);
    return row_has_physical(row_at(offset), physical);
  });
  if (at == InPlaceKeyIndex::kNone) return std::nullopt;
  return at;
}

void CompactMemoryTable::prefetch_newest(BytesView physical, std::uint64_t hash) const {
  if (!bytes_start_with(physical, prefix_)) return;
  // The bucket's address does not hang on the filter's answer: both load at
  // once, and a key the filter lets through finds its bucket in the cache.
  filter_->prefetch_hash(hash);
  index_->prefetch(hash);
}

void CompactMemoryTable::value_into(const RowView& row, Bytes& out) const {
  if (!row.composed) {
    out.assign(row.value.begin(), row.value.end());
    return;
  }
  // The row's physical key without its two-byte end mark, which lies in the
  // row's own bytes unless the table's rows share it too (one key's
  // versions).
  constexpr std::size_t kEndMark = 2;
  RowKeyParts key{prefix_, row.suffix};
  if (key.own.size() >= kEndMark) {
    key.own = key.own.first(key.own.size() - kEndMark);
  } else {
    key.shared = key.shared.first(key.shared.size() - (kEndMark - key.own.size()));
    key.own = {};
  }
  out.resize(composer_->size(key, row.value));
  composer_->write(key, row.value, out.data());
}

KeyedRow CompactMemoryTable::keyed_row(const RowView& row) const {
  KeyedRow out;
  out.internal_key.reserve(prefix_.size() + row.suffix.size() + 8);
  keyed_row_into(row, out);
  return out;
}

void CompactMemoryTable::keyed_row_into(const RowView& row, KeyedRow& out) const {
  Bytes& key = out.internal_key;
  key.assign(prefix_.begin(), prefix_.end());
  key.insert(key.end(), row.suffix.begin(), row.suffix.end());
  append_version_suffix(key, row.commit_version);
  if (!decode_physical_key_into(internal_key_physical_part(key), out.row.key)) {
    velmor::panic("compact table keys are internal keys");
  }
  out.row.commit_version = row.commit_version;
  value_into(row, out.row.value);
  out.row.timestamp = row.timestamp;
  out.row.expiry = row.expiry;
  out.row.is_tombstone = row.tombstone;
  out.charged_size = row_charged_size(key.size(), out.row.value.size());
}

StorageRow CompactMemoryTable::storage_row(const RowView& row, bool with_value, const PhysicalKey* known_key) const {
  StorageRow out;
  if (known_key) {
    out.key = *known_key;
  } else {
    Bytes key;
    key.reserve(prefix_.size() + row.suffix.size() + 8);
    key.assign(prefix_.begin(), prefix_.end());
    key.insert(key.end(), row.suffix.begin(), row.suffix.end());
    append_version_suffix(key, row.commit_version);
    auto parts = decode_internal_key_parts(key);
    if (!parts) velmor::panic("compact table keys are internal keys");
    out.key = std::move(parts->key);
  }
  out.commit_version = row.commit_version;
  if (with_value) value_into(row, out.value);
  out.timestamp = row.timestamp;
  out.expiry = row.expiry;
  out.is_tombstone = row.tombstone;
  return out;
}

namespace {

class CompactTableCursor final : public TableRowCursor {
 public:
  explicit CompactTableCursor(std::shared_ptr<const CompactMemoryTable> table) : table_(std::move(table)) {}

  std::expected<void, TableRuntimeError> rewind() override {
    position(0);
    return {};
  }
  std::expected<void, TableRuntimeError> seek(BytesView key) override {
    position(table_->seek(key));
    return {};
  }
  std::expected<void, TableRuntimeError> advance() override {
    if (positioned_) position(view_.next);
    return {};
  }
  // Every row shares the table's prefix, and the current row's physical key
  // is `physical`: a following row holds it exactly when it holds the same
  // suffix, which stays where the table keeps it.
  std::expected<void, TableRuntimeError> advance_past_key(BytesView physical) override {
    if (!positioned_) return {};
    if (physical.empty()) return advance();
    const BytesView suffix = view_.suffix;
    do {
      position(view_.next);
    } while (positioned_ && bytes_equal(view_.suffix, suffix));
    return {};
  }
  const KeyedRow* row() const override {
    if (!positioned_) return nullptr;
    if (!row_copied_) {
      table_->keyed_row_into(view_, current_);
      row_copied_ = true;
    }
    return &current_;
  }
  const Bytes* key() const override { return positioned_ ? &key_ : nullptr; }
  std::optional<BytesView> current_key() const override {
    if (!positioned_) return std::nullopt;
    return BytesView(key_);
  }
  bool valid() const override { return positioned_; }
  bool current(CursorRow& out) const override {
    if (!positioned_) return false;
    out.internal_key = key_;
    if (view_.composed) {
      // The value is made from its piece: made once per row, on demand.
      if (!value_made_) {
        table_->value_into(view_, value_);
        value_made_ = true;
      }
      out.value = value_;
    } else {
      out.value = view_.value;
    }
    out.commit_version = view_.commit_version;
    out.timestamp = view_.timestamp;
    out.expiry = view_.expiry;
    out.tombstone = view_.tombstone;
    return true;
  }

 private:
  // Only the row's InternalKey is made when the cursor moves onto it (the
  // table keeps the bytes every key shares once); the rest is read in place.
  void position(std::uint32_t offset) {
    row_copied_ = false;
    value_made_ = false;
    if (offset >= table_->end_offset()) {
      positioned_ = false;
      return;
    }
    view_ = table_->row_at(offset);
    // The shared prefix stays at the key's head from row to row; only the
    // suffix and the version are written after it.
    const Bytes& prefix = table_->prefix();
    const std::size_t head = prefix.size();
    if (!prefix_held_) {
      key_.assign(prefix.begin(), prefix.end());
      prefix_held_ = true;
    }
    // Neighbouring rows mostly have suffixes of one length: no resize then.
    if (const std::size_t size = head + view_.suffix.size() + 8; key_.size() != size) key_.resize(size);
    if (!view_.suffix.empty()) std::memcpy(key_.data() + head, view_.suffix.data(), view_.suffix.size());
    const std::uint64_t version = u64_be_word(~view_.commit_version);  // as append_version_suffix writes it
    std::memcpy(key_.data() + head + view_.suffix.size(), &version, 8);
    positioned_ = true;
  }

  std::shared_ptr<const CompactMemoryTable> table_;
  CompactMemoryTable::RowView view_;
  Bytes key_;  // the current row's InternalKey, its buffer kept from row to row
  // The current row copied out whole once row() asks, and a made value once
  // current() asks; their buffers kept from row to row.
  mutable KeyedRow current_;
  mutable Bytes value_;
  mutable bool row_copied_ = false;
  mutable bool value_made_ = false;
  bool positioned_ = false;
  bool prefix_held_ = false;  // key_ begins with the table's prefix
};

}  // namespace

std::expected<std::optional<StorageRow>, TableRuntimeError> CompactTableSource::point_read(
    const PointLookupRequest& request) const {
  request.probe_count = saturating_add(request.probe_count, 1);
  const BytesView lookup(request.lookup_key);
  if (lookup.size() < kMinInternalKeyLen) return std::optional<StorageRow>();
  const BytesView physical = internal_key_physical_part(lookup);
  const CompactMemoryTable& t = *table_;
  const auto newest = t.find_newest(physical, point_request_key_hash(request, physical));
  if (!newest) return std::optional<StorageRow>();
  // The key's versions follow one another, newest first.
  for (std::uint32_t at = *newest; at < t.end_offset();) {
    const CompactMemoryTable::RowView r = t.row_at(at);
    if (!t.row_has_physical(r, physical)) break;
    at = r.next;
    if (request.max_version && r.commit_version > *request.max_version) continue;
    if (request.max_timestamp && r.timestamp > *request.max_timestamp) continue;
    return std::optional<StorageRow>(t.storage_row(r, request.with_value, request.known_key));
  }
  return std::optional<StorageRow>();
}

void CompactTableSource::prefetch_point(const PointLookupRequest& request) const {
  const BytesView lookup(request.lookup_key);
  if (lookup.size() < kMinInternalKeyLen) return;
  const BytesView physical = internal_key_physical_part(lookup);
  table_->prefetch_newest(physical, point_request_key_hash(request, physical));
}

std::expected<std::vector<KeyedRow>, TableRuntimeError> CompactTableSource::key_versions(
    BytesView physical_key) const {
  std::vector<KeyedRow> out;
  const CompactMemoryTable& t = *table_;
  const auto newest = t.find_newest(physical_key, memory_key_hash(physical_key));
  if (!newest) return out;
  for (std::uint32_t at = *newest; at < t.end_offset();) {
    const CompactMemoryTable::RowView r = t.row_at(at);
    if (!t.row_has_physical(r, physical_key)) break;
    out.push_back(t.keyed_row(r));
    at = r.next;
  }
  return out;
}

TableRowCursorPtr CompactTableSource::open_cursor(std::optional<ScanRange> range) const {
  TableRowCursorPtr cursor = std::make_unique<CompactTableCursor>(table_);
  if (range) cursor = std::make_unique<ScanBoundedCursor>(std::move(cursor), std::move(*range));
  return cursor;
}

std::vector<KeyedRow> compact_table_rows(const CompactMemoryTable& table) {
  std::vector<KeyedRow> out;
  out.reserve(table.row_count());
  for (std::uint32_t at = 0; at < table.end_offset();) {
    const CompactMemoryTable::RowView r = table.row_at(at);
    out.push_back(table.keyed_row(r));
    at = r.next;
  }
  return out;
}

void visit_compact_table_rows(const CompactMemoryTable& table, FunctionRef<bool(KeyedRow&&)> visit) {
  for (std::uint32_t at = 0; at < table.end_offset();) {
    const CompactMemoryTable::RowView r = table.row_at(at);
    if (!visit(table.keyed_row(r))) return;
    at = r.next;
  }
}

SharedRow compact_table_get(const CompactMemoryTable& table, BytesView internal_key) {
  const std::uint32_t at = table.seek(internal_key);
  if (at >= table.end_offset()) return nullptr;
  const CompactMemoryTable::RowView r = table.row_at(at);
  if (table.compare_row_key(r, internal_key) != 0) return nullptr;
  return std::make_shared<const KeyedRow>(table.keyed_row(r));
}

MemoryPointLookup compact_table_point_lookup(const CompactMemoryTable& table, PointLookupRequest& request) {
  request.probe_count = saturating_add(request.probe_count, 1);
  MemoryPointLookup out;
  const BytesView lookup(request.lookup_key);
  if (lookup.size() < kMinInternalKeyLen) return out;
  const BytesView physical = internal_key_physical_part(lookup);
  const auto newest = table.find_newest(physical, point_request_key_hash(request, physical));
  if (!newest) return out;
  // The key's versions follow one another, newest first.
  for (std::uint32_t at = *newest; at < table.end_offset();) {
    const CompactMemoryTable::RowView r = table.row_at(at);
    if (!table.row_has_physical(r, physical)) break;
    at = r.next;
    out.examined = saturating_add(out.examined, 1);
    if (request.max_version && r.commit_version > *request.max_version) continue;
    if (request.max_timestamp && r.timestamp > *request.max_timestamp) continue;
    out.row = table.storage_row(r, request.with_value, request.known_key);
    return out;
  }
  return out;
}

MemoryKeyHistory compact_table_key_history(const CompactMemoryTable& table, const PhysicalKey& key) {
  MemoryKeyHistory out;
  const Bytes physical = encode_physical_key(key);
  const auto newest = table.find_newest(physical, memory_key_hash(physical));
  if (newest) {
    for (std::uint32_t at = *newest; at < table.end_offset();) {
      const CompactMemoryTable::RowView r = table.row_at(at);
      if (!table.row_has_physical(r, physical)) break;
      out.rows.push_back(table.keyed_row(r));
      at = r.next;
    }
  }
  out.count = out.rows.size();
  return out;
}

TableFacts compact_table_facts(const CompactMemoryTable& table, std::uint64_t byte_total) {
  TableFacts facts;
  facts.commit_min = table.commit_min();
  facts.commit_max = table.commit_max();
  facts.first_key = table.first_key();
  facts.last_key = table.last_key();
  facts.row_count = table.row_count();
  facts.byte_total = byte_total;
  return facts;
}

}  // namespace velmor::storage
