#pragma once
// The bloom filter of a table over the physical keys of its rows, and its
// filter block payload:
//   u32 version (1) | u8 filter_probes | u64 key_count | u64 filter_bits | bitmap
// Filter bit i is bit (i mod 8) of byte i / 8, least significant first.

#include <cstdint>
#include <expected>
#include <span>

#include "storage/errors/storage_format_error.h"
#include "storage/errors/table_runtime_error.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

inline constexpr std::uint64_t kMaxBloomBytes = 16'777'216;  // 16 MiB
inline constexpr std::uint64_t kMaxBloomBits = kMaxBloomBytes * 8;
inline constexpr std::uint8_t kMaxBloomProbes = 30;

struct TableBloomFilter {
  Bytes bitmap;
  std::uint64_t filter_bits = 0;
  std::uint64_t key_count = 0;
  std::uint8_t filter_probes = 0;
  bool operator==(const TableBloomFilter&) const = default;
};

// ceil(bits / 8) without overflow.
inline std::uint64_t bloom_bitmap_len(std::uint64_t bits) { return bits / 8 + (bits % 8 != 0 ? 1 : 0); }

enum class BloomAnswer : std::uint8_t { Absent, MayContain, Unusable };

// min(30, ceil(bits_per_key * 0.693)), computed saturating.
std::uint8_t bloom_probes_for(std::uint64_t bits_per_key);

// One key per entry of `physical_keys` (every version of a key counts). When
// n * bits_per_key would not fit the 16 MiB bitmap, the bits per key are
// lowered until it does, so no table is refused for its filter's size.
std::expected<TableBloomFilter, TableRuntimeError> build_bloom_filter(std::span<const BytesView> physical_keys,
                                                                      std::uint64_t bits_per_key);
// The same filter from each distinct key once: `key_count` is the number of
// entries the table holds (every version counted, as above), which sizes the
// filter; a key's repeats set no further bit.
std::expected<TableBloomFilter, TableRuntimeError> build_bloom_filter(std::span<const BytesView> distinct_keys,
                                                                      std::uint64_t bits_per_key,
                                                                      std::uint64_t key_count);
BloomAnswer bloom_may_contain(const TableBloomFilter& filter, BytesView physical_key);

std::expected<Bytes, StorageFormatError> encode_filter_block(const TableBloomFilter& filter);
struct DecodedFilterBlock {
  TableBloomFilter filter;
  std::uint64_t frame_len = 0;
};
std::expected<DecodedFilterBlock, StorageFormatError> decode_filter_block(BytesView frame_bytes);

}  // namespace velmor::storage
