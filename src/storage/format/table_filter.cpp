#include "storage/format/table_filter.h"

#include "storage/format/byte_io.h"
#include "storage/format/table_frame.h"

namespace velmor::storage {
namespace {

using E = StorageFormatError;

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

std::uint64_t probe_position(BytesView key, std::uint64_t j, std::uint64_t bits) {
  std::uint64_t h = kFnvBasis ^ j;
  for (std::uint8_t b : key) h = (h ^ b) * kFnvPrime;
  return (h + j * kGolden) % bits;
}

// Every probe position of one key in a single pass over it. Each probe's
// hash is its own multiply chain, so running them side by side overlaps their
// latencies instead of walking the key once per probe.
void probe_positions(BytesView key, std::uint8_t probes, std::uint64_t bits, std::uint64_t* out) {
  std::uint64_t h[kMaxBloomProbes];
  for (std::uint8_t j = 0; j < probes; ++j) h[j] = kFnvBasis ^ j;
  for (std::uint8_t b : key) {
    for (std::uint8_t j = 0; j < probes; ++j) h[j] = (h[j] ^ b) * kFnvPrime;
  }
  for (std::uint8_t j = 0; j < probes; ++j) out[j] = (h[j] + j * kGolden) % bits;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

std::uint8_t bloom_probes_for(std::uint64_t bits_per_key) {
  const std::uint64_t scaled = sat_mul(bits_per_key, 693);
  const std::uint64_t rounded = scaled > UINT64_MAX - 999 ? UINT64_MAX : scaled + 999;
  const std::uint64_t probes = rounded / 1000;
  return static_cast<std::uint8_t>(probes > kMaxBloomProbes ? kMaxBloomProbes : probes);
}

std::expected<TableBloomFilter, TableRuntimeError> build_bloom_filter(std::span<const BytesView> physical_keys,
                                                                      std::uint64_t bits_per_key) {
  if (bits_per_key == 0) {
    return std::unexpected(TableRuntimeError::InvalidConfig{"bits_per_key", "must be nonzero"});
  }
  TableBloomFilter f;
  if (physical_keys.empty()) {
    f.filter_probes = 1;
    return f;
  }
  const std::uint64_t n = physical_keys.size();
  std::uint64_t bpk = bits_per_key;
  std::uint64_t bits = 0;
  if (__builtin_mul_overflow(n, bpk, &bits) || bits > kMaxBloomBits) {
    bpk = kMaxBloomBits / n;
    if (bpk == 0) bpk = 1;
    bits = sat_mul(n, bpk);
    if (bits > kMaxBloomBits) bits = kMaxBloomBits;
  }
  if (bits < 8) bits = 8;
  f.filter_bits = bits;
  f.key_count = n;
  f.filter_probes = bloom_probes_for(bpk);
  f.bitmap.assign((bits + 7) / 8, 0);
  std::uint64_t positions[kMaxBloomProbes];
  for (BytesView key : physical_keys) {
    probe_positions(key, f.filter_probes, bits, positions);
    for (std::uint8_t j = 0; j < f.filter_probes; ++j) {
      f.bitmap[positions[j] / 8] |= static_cast<std::uint8_t>(1u << (positions[j] % 8));
    }
  }
  return f;
}

BloomAnswer bloom_may_contain(const TableBloomFilter& filter, BytesView physical_key) {
  if (filter.key_count == 0) return BloomAnswer::Absent;
  if (filter.bitmap.empty() || filter.filter_bits == 0 || filter.filter_probes == 0) return BloomAnswer::Unusable;
  for (std::uint64_t j = 0; j < filter.filter_probes; ++j) {
    const std::uint64_t pos = probe_position(physical_key, j, filter.filter_bits);
    if (pos / 8 >= filter.bitmap.size()) return BloomAnswer::Unusable;
    if ((filter.bitmap[pos / 8] & (1u << (pos % 8))) == 0) return BloomAnswer::Absent;
  }
  return BloomAnswer::MayContain;
}

std::expected<Bytes, StorageFormatError> encode_filter_block(const TableBloomFilter& filter) {
  if (filter.filter_probes > kMaxBloomProbes) return std::unexpected(E::InvalidValue{"filter_probes"});
  if (filter.bitmap.size() > kMaxBloomBytes) return std::unexpected(E::InvalidLength{"filter_bits"});
  if (filter.bitmap.size() != bloom_bitmap_len(filter.filter_bits)) return std::unexpected(E::InvalidLength{"filter_bits"});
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
  if (n < 4) return std::unexpected(E::InsufficientBytes{"table_filter_frame", 4, n});
  const std::uint32_t version = get_u32_le(p.data());
  if (version != 1) return std::unexpected(E::FutureFormat{"table_filter_frame", version, 1});
  if (n < 5) return std::unexpected(E::InsufficientBytes{"table_filter_frame", 5, n});
  if (n < 13) return std::unexpected(E::InsufficientBytes{"table_filter_frame", 13, n});
  if (n < 21) return std::unexpected(E::InsufficientBytes{"table_filter_frame", 21, n});
  DecodedFilterBlock out;
  out.filter.filter_probes = p[4];
  out.filter.key_count = get_u64_le(p.data() + 5);
  out.filter.filter_bits = get_u64_le(p.data() + 13);
  if (out.filter.filter_probes > kMaxBloomProbes) return std::unexpected(E::InvalidValue{"filter_probes"});
  const std::uint64_t len = n - 21;
  if (len > kMaxBloomBytes) return std::unexpected(E::InvalidLength{"filter_bits"});
  if (len != bloom_bitmap_len(out.filter.filter_bits)) {
    return std::unexpected(E::InvalidLength{"filter_bits"});
  }
  out.filter.bitmap.assign(p.begin() + 21, p.end());
  out.frame_len = frame->frame_len();
  return out;
}

}  // namespace velmor::storage
