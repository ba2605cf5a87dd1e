#include "storage/format/table_filter.h"

#include <algorithm>
#include <cstring>

#include "core/hash_mix.h"
#include "core/saturating.h"
#include "storage/base/byte_io.h"
#include "storage/format/table_frame.h"

namespace velmor::storage {
namespace {

using F = StorageFormatError;

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

std::uint64_t probe_position(BytesView key, std::uint64_t j, std::uint64_t bits) {
  std::uint64_t h = kFnv64Offset ^ j;
  for (std::uint8_t b : key) h = (h ^ b) * kFnv64Prime;
  return (h + j * kGolden) % bits;
}

// Every probe's hash of one key before the reduction modulo the filter's
// bit count: one pass over the key runs the independent chains side by side.
void probe_hashes(BytesView key, std::uint64_t* out, std::uint8_t probes) {
  for (std::uint64_t j = 0; j < probes; ++j) out[j] = kFnv64Offset ^ j;
  for (std::uint8_t b : key) {
    for (std::uint8_t j = 0; j < probes; ++j) out[j] = (out[j] ^ b) * kFnv64Prime;
  }
  for (std::uint64_t j = 0; j < probes; ++j) out[j] += j * kGolden;
}

// A point read probes the filter of every level-0 table with the same key,
// and the hashes do not depend on the table: the last key's are kept per
// thread and reused while the key bytes are the same. Keys probed one after
// another mostly share a long prefix (branch, space, and often most of the
// user key), and each chain reads the key byte by byte, so the chains'
// states every eight bytes are kept too: a new key resumes from the last
// state its prefix shares with the last key.
struct LastKeyHashes {
  static constexpr std::size_t kMaxKey = 256;
  static constexpr std::size_t kStride = 8;
  std::uint8_t key[kMaxKey];
  std::size_t key_len = 0;
  std::uint8_t probes = 0;  // chains held; 0 when none
  std::uint64_t hashes[kMaxBloomProbes];
  // states[m]: every chain after the first m * kStride bytes of `key`.
  std::uint64_t states[kMaxKey / kStride + 1][kMaxBloomProbes];
};

// The calling thread's kept hashes. Out of line on purpose: inside a shared
// library the address of a thread-local comes from a runtime call, and when
// the variable is used directly the compiler makes that call again at every
// use inside the loops below (once per key word compared, per filter probed).
[[gnu::noinline]] LastKeyHashes& thread_last_key_hashes() {
  thread_local LastKeyHashes kept;
  return kept;
}

const std::uint64_t* hashes_for(BytesView key, std::uint8_t probes, std::uint64_t* scratch) {
  if (key.size() > LastKeyHashes::kMaxKey) {
    probe_hashes(key, scratch, probes);
    return scratch;
  }
  LastKeyHashes& last = thread_last_key_hashes();
  constexpr std::size_t kStride = LastKeyHashes::kStride;
  std::size_t shared = 0;
  if (last.probes >= probes) {
    const std::size_t n = std::min(last.key_len, key.size());
    for (; shared + 8 <= n; shared += 8) {
      std::uint64_t a;
      std::uint64_t b;
      std::memcpy(&a, last.key + shared, 8);
      std::memcpy(&b, key.data() + shared, 8);
      if (a != b) break;
    }
    while (shared < n && last.key[shared] == key[shared]) ++shared;
    if (shared == key.size() && shared == last.key_len) return last.hashes;
  }
  // Resume after the last whole stride both keys share.
  const std::size_t from = shared / kStride;
  std::uint64_t h[kMaxBloomProbes];
  if (from == 0) {
    for (std::uint64_t j = 0; j < probes; ++j) h[j] = kFnv64Offset ^ j;
  } else {
    std::memcpy(h, last.states[from], probes * sizeof(std::uint64_t));
  }
  for (std::size_t i = from * kStride; i < key.size(); ++i) {
    const std::uint8_t b = key[i];
    for (std::uint8_t j = 0; j < probes; ++j) h[j] = (h[j] ^ b) * kFnv64Prime;
    if ((i + 1) % kStride == 0) std::memcpy(last.states[(i + 1) / kStride], h, probes * sizeof(std::uint64_t));
  }
  for (std::uint64_t j = 0; j < probes; ++j) last.hashes[j] = h[j] + j * kGolden;
  if (key.size() > shared) std::memcpy(last.key + shared, key.data() + shared, key.size() - shared);
  last.key_len = key.size();
  last.probes = probes;
  return last.hashes;
}

}  // namespace

std::uint8_t bloom_probes_for(std::uint64_t bits_per_key) {
  const std::uint64_t scaled = saturating_mul(bits_per_key, 693);
  const std::uint64_t rounded = scaled > UINT64_MAX - 999 ? UINT64_MAX : scaled + 999;
  const std::uint64_t probes = rounded / 1000;
  return static_cast<std::uint8_t>(probes > kMaxBloomProbes ? kMaxBloomProbes : probes);
}

std::expected<TableBloomFilter, TableRuntimeError> build_bloom_filter(std::span<const BytesView> physical_keys,
                                                                      std::uint64_t bits_per_key) {
  return build_bloom_filter(physical_keys, bits_per_key, physical_keys.size());
}

std::expected<TableBloomFilter, TableRuntimeError> build_bloom_filter(std::span<const BytesView> physical_keys,
                                                                      std::uint64_t bits_per_key,
                                                                      std::uint64_t key_count) {
  if (bits_per_key == 0) {
    return std::unexpected(TableRuntimeError::InvalidConfig{"bits_per_key", "must be nonzero"});
  }
  TableBloomFilter f;
  if (key_count == 0 || physical_keys.empty()) {
    f.filter_probes = 1;
    return f;
  }
  const std::uint64_t n = key_count;
  std::uint64_t bpk = bits_per_key;
  std::uint64_t bits = 0;
  if (__builtin_mul_overflow(n, bpk, &bits) || bits > kMaxBloomBits) {
    bpk = kMaxBloomBits / n;
    if (bpk == 0) bpk = 1;
    bits = saturating_mul(n, bpk);
    if (bits > kMaxBloomBits) bits = kMaxBloomBits;
  }
  if (bits < 8) bits = 8;
  f.filter_bits = bits;
  f.key_count = n;
  f.filter_probes = bloom_probes_for(bpk);
  f.bitmap.assign((bits + 7) / 8, 0);
  // A table's keys come sorted, and neighbours share most of their bytes
  // (branch, space, and often most of the user key): each key's chains
  // resume from their state after the last whole stride it shares with the
  // key before it, kept every kStride bytes, instead of reading the key
  // from its start. The hashes are the ones probe_hashes gives.
  constexpr std::size_t kStride = 8;
  const std::uint8_t probes = f.filter_probes;
  std::vector<std::uint64_t> states(probes);  // states[m * probes + j]: chain j after m strides
  for (std::uint64_t j = 0; j < probes; ++j) states[j] = kFnv64Offset ^ j;
  BytesView previous;
  std::uint64_t h[kMaxBloomProbes];
  for (BytesView key : physical_keys) {
    const std::size_t n = std::min(previous.size(), key.size());
    std::size_t shared = 0;
    while (shared < n && previous[shared] == key[shared]) ++shared;
    const std::size_t from = shared / kStride;
    if (states.size() < (key.size() / kStride + 1) * probes) states.resize((key.size() / kStride + 1) * probes);
    std::memcpy(h, states.data() + from * probes, probes * sizeof(std::uint64_t));
    for (std::size_t i = from * kStride; i < key.size(); ++i) {
      const std::uint8_t b = key[i];
      for (std::uint8_t j = 0; j < probes; ++j) h[j] = (h[j] ^ b) * kFnv64Prime;
      if ((i + 1) % kStride == 0) std::memcpy(states.data() + (i + 1) / kStride * probes, h, probes * sizeof(std::uint64_t));
    }
    previous = key;
    for (std::uint64_t j = 0; j < probes; ++j) {
      const std::uint64_t pos = (h[j] + j * kGolden) % bits;
      f.bitmap[pos / 8] |= static_cast<std::uint8_t>(1u << (pos % 8));
    }
  }
  return f;
}

BloomAnswer bloom_may_contain(const TableBloomFilter& filter, BytesView physical_key) {
  if (filter.key_count == 0) return BloomAnswer::Absent;
  if (filter.bitmap.empty() || filter.filter_bits == 0 || filter.filter_probes == 0) return BloomAnswer::Unusable;
  if (filter.filter_probes > kMaxBloomProbes) {
    // Never decoded nor built: probed the plain way.
    for (std::uint64_t j = 0; j < filter.filter_probes; ++j) {
      const std::uint64_t pos = probe_position(physical_key, j, filter.filter_bits);
      if (pos / 8 >= filter.bitmap.size()) return BloomAnswer::Unusable;
      if ((filter.bitmap[pos / 8] & (1u << (pos % 8))) == 0) return BloomAnswer::Absent;
    }
    return BloomAnswer::MayContain;
  }
  std::uint64_t scratch[kMaxBloomProbes];
  const std::uint64_t* hashes = hashes_for(physical_key, filter.filter_probes, scratch);
  const std::uint8_t* bitmap = filter.bitmap.data();
  const std::uint64_t bytes = filter.bitmap.size();
  for (std::uint64_t j = 0; j < filter.filter_probes; ++j) {
    const std::uint64_t pos = hashes[j] % filter.filter_bits;
    if (pos / 8 >= bytes) return BloomAnswer::Unusable;
    if ((bitmap[pos / 8] & (1u << (pos % 8))) == 0) return BloomAnswer::Absent;
  }
  return BloomAnswer::MayContain;
}

std::expected<Bytes, StorageFormatError> encode_filter_block(const TableBloomFilter& filter) {
  if (filter.filter_probes > kMaxBloomProbes) return std::unexpected(F::InvalidValue{"filter_probes"});
  if (filter.bitmap.size() > kMaxBloomBytes) return std::unexpected(F::InvalidLength{"filter_bits"});
  if (filter.bitmap.size() != bloom_bitmap_len(filter.filter_bits)) return std::unexpected(F::InvalidLength{"filter_bits"});
  Bytes payload;
  payload.reserve(21 + filter.bitmap.size());
  put_u32_le(payload, 1);
  put_u8(payload, filter.filter_probes);
  put_u64_le(payload, filter.key_count);
  put_u64_le(payload, filter.filter_bits);
  put_bytes(payload, filter.bitmap);
  return encode_block_frame(payload, false, BlockKind::Filter);
}

std::expected<DecodedFilterBlock, StorageFormatError> decode_filter_block(BytesView frame_bytes) {
  auto frame = decode_block_frame(frame_bytes, BlockKind::Filter);
  if (!frame) return std::unexpected(frame.error());
  const BytesView p = frame->payload();
  const std::uint64_t n = p.size();
  if (n < 4) return std::unexpected(F::InsufficientBytes{"table_filter_frame", 4, n});
  const std::uint32_t version = get_u32_le(p.data());
  if (version != 1) return std::unexpected(F::FutureFormat{"table_filter_frame", version, 1});
  if (n < 5) return std::unexpected(F::InsufficientBytes{"table_filter_frame", 5, n});
  if (n < 13) return std::unexpected(F::InsufficientBytes{"table_filter_frame", 13, n});
  if (n < 21) return std::unexpected(F::InsufficientBytes{"table_filter_frame", 21, n});
  DecodedFilterBlock out;
  out.filter.filter_probes = p[4];
  out.filter.key_count = get_u64_le(p.data() + 5);
  out.filter.filter_bits = get_u64_le(p.data() + 13);
  if (out.filter.filter_probes > kMaxBloomProbes) return std::unexpected(F::InvalidValue{"filter_probes"});
  const std::uint64_t len = n - 21;
  if (len > kMaxBloomBytes) return std::unexpected(F::InvalidLength{"filter_bits"});
  if (len != bloom_bitmap_len(out.filter.filter_bits)) {
    return std::unexpected(F::InvalidLength{"filter_bits"});
  }
  out.filter.bitmap.assign(p.begin() + 21, p.end());
  out.frame_len = frame->frame_len();
  return out;
}

}  // namespace velmor::storage
