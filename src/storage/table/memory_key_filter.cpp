#include "storage/table/memory_key_filter.h"

#include <bit>
#include <cstring>

#include "core/hash_mix.h"

namespace velmor::storage {
namespace {

constexpr std::uint64_t kBitsPerKey = 10;
constexpr int kProbes = 6;  // bits set per key inside its block
constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;

// The six bit positions inside a block (0..511), nine bits each, taken from
// a second mix of the hash so they do not correlate with the block choice.
template <class Visit>
void for_each_bit(std::uint64_t hash, Visit&& visit) {
  const std::uint64_t bits = mix64(hash ^ kMul);
  for (int i = 0; i < kProbes; ++i) visit(static_cast<unsigned>((bits >> (9 * i)) & 511u));
}

// Word at a time: the keys of a table share a long branch and space prefix,
// so the mix has to reach the bytes after it.
std::uint64_t hash_start(std::size_t size) { return 0x243F6A8885A308D3ull ^ (size * kMul); }

std::uint64_t hash_words(std::uint64_t h, BytesView key, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, key.data() + i, 8);
    h = (h ^ mix64(w)) * kMul;
  }
  return h;
}

// The last `n` bytes of `key` (1 to 7 of them) as the low bytes of a word,
// little-endian, the rest zero. A copy of a length known only at run time
// would be a call and a word read back from bytes just stored one at a time
// (a stall of its own): most keys end in such a tail, so it is read whole
// instead.
std::uint64_t tail_word(BytesView key, std::size_t n) {
  const std::uint8_t* end = key.data() + key.size();
  std::uint64_t w = 0;
  if constexpr (std::endian::native == std::endian::little) {
    if (key.size() >= 8) {
      // The word that ends with the key, its bytes before the tail shifted out.
      std::memcpy(&w, end - 8, 8);
      return w >> (8 * (8 - n));
    }
    for (std::size_t i = 0; i < n; ++i) w |= static_cast<std::uint64_t>(*(end - n + i)) << (8 * i);
  } else {
    std::memcpy(&w, end - n, n);
  }
  return w;
}

// The words from `from` on, the tail and the finish.
std::uint64_t hash_rest(std::uint64_t h, BytesView key, std::size_t from) {
  const std::size_t whole = key.size() / 8 * 8;
  h = hash_words(h, key, from, whole);
  if (whole < key.size()) h = (h ^ mix64(tail_word(key, key.size() - whole) ^ 0xA5u)) * kMul;
  return mix64(h);
}

}  // namespace

std::uint64_t memory_key_hash(BytesView key) { return hash_rest(hash_start(key.size()), key, 0); }

std::uint64_t MemoryKeyPrefixHash::operator()(BytesView key) {
  const std::size_t from = prefix_words_ * 8;
  if (!held_ || state_size_ != key.size()) {
    state_ = hash_words(hash_start(key.size()), key, 0, from);
    state_size_ = key.size();
    held_ = true;
  }
  return hash_rest(state_, key, from);
}

void MemoryKeyFilter::size_for(std::size_t keys) {
  const std::uint64_t bits = keys * kBitsPerKey;
  blocks_.assign(bits / 512 + 1, Block{});
}

void MemoryKeyFilter::add_hash(std::uint64_t hash) {
  Block& block = blocks_[block_of(hash)];
  // The bits for_each_bit names, each set with one shift and one store: a
  // table's keys are added one after another, and a loop over the six
  // positions cost more than the positions themselves.
  const std::uint64_t bits = mix64(hash ^ kMul);
  static_assert(kProbes == 6);
  const auto set = [&](unsigned bit) { block.words[bit / 64] |= std::uint64_t{1} << (bit % 64); };
  set(static_cast<unsigned>(bits & 511u));
  set(static_cast<unsigned>((bits >> 9) & 511u));
  set(static_cast<unsigned>((bits >> 18) & 511u));
  set(static_cast<unsigned>((bits >> 27) & 511u));
  set(static_cast<unsigned>((bits >> 36) & 511u));
  set(static_cast<unsigned>((bits >> 45) & 511u));
}

template <class HashAt>
void MemoryKeyFilter::fill(std::size_t count, HashAt&& hash_at) {
  size_for(count);
  for (std::size_t i = 0; i < count; ++i) add_hash(hash_at(i));
}

void MemoryKeyFilter::add(std::span<const std::pair<std::uint64_t, std::uint32_t>> keys) {
  for (const auto& key : keys) add_hash(key.first);
}

MemoryKeyFilter::MemoryKeyFilter(std::size_t keys) { size_for(keys); }

MemoryKeyFilter::MemoryKeyFilter(std::span<const std::uint64_t> key_hashes) {
  fill(key_hashes.size(), [&](std::size_t i) { return key_hashes[i]; });
}

MemoryKeyFilter::MemoryKeyFilter(std::span<const std::pair<std::uint64_t, std::uint32_t>> keys) {
  fill(keys.size(), [&](std::size_t i) { return keys[i].first; });
}

bool MemoryKeyFilter::may_contain_hash(std::uint64_t hash) const {
  const Block& block = blocks_[block_of(hash)];
  bool all = true;
  for_each_bit(hash, [&](unsigned bit) { all = all && (block.words[bit / 64] >> (bit % 64) & 1u) != 0; });
  return all;
}

}  // namespace velmor::storage
