/*
 * Numbers distinct texts from 0 in order of first insertion and finds a text's number again. The
 * table uses open addressing with linear probing over a power-of-two slot array. A slot packs the
 * high half of the hash with the position plus one, so zero can mean empty. Staying at most half
 * full guarantees that every probe meets an empty slot and ends.
 */
#include "engine/data/graph/text_positions.h"

#include <bit>
#include <functional>
#include <limits>

#include "core/panic.h"

namespace velmor::engine {

namespace {

constexpr std::uint64_t kTagMask = ~std::uint64_t{0xffffffffu};

std::uint64_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

// For example, 100 expected texts get 256 slots.
TextPositions::TextPositions(std::size_t expected) {
  // At most half full: twice the texts, rounded up to a power of two.
  const std::size_t wanted = expected < 32 ? 64 : std::bit_ceil(expected * 2);
  slots_.assign(wanted, 0);
  texts_.reserve(expected);
}

std::uint64_t TextPositions::hash(std::string_view text) { return text_hash(text); }

std::pair<std::uint32_t, bool> TextPositions::insert(std::string_view text) { return insert(text, text_hash(text)); }

// The hash must equal hash(text), because find and grow compute it anew.
std::pair<std::uint32_t, bool> TextPositions::insert(std::string_view text, std::uint64_t hash) {
  // Checked before probing, so even a repeated text can trigger growth: with 64 slots, the call
  // after 32 texts doubles them.
  if ((texts_.size() + 1) * 2 > slots_.size()) grow();
  const std::uint64_t mask = slots_.size() - 1;
  const std::uint64_t tag = hash & kTagMask;
  for (std::uint64_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint64_t held = slots_[slot];
    if (held == 0) {
      if (texts_.size() >= std::numeric_limits<std::uint32_t>::max()) panic("text positions: more than 2^32 - 1 texts");
      const auto position = static_cast<std::uint32_t>(texts_.size());
      texts_.push_back(text);
      slots_[slot] = tag | (std::uint64_t{position} + 1);
      return {position, true};
    }
    // The tag spares most text comparisons; equal tags still need one.
    if ((held & kTagMask) == tag && texts_[(held & 0xffffffffu) - 1] == text) {
      return {static_cast<std::uint32_t>((held & 0xffffffffu) - 1), false};
    }
  }
}

std::optional<std::uint32_t> TextPositions::find(std::string_view text) const {
  const std::uint64_t hash = text_hash(text);
  const std::uint64_t mask = slots_.size() - 1;
  const std::uint64_t tag = hash & kTagMask;
  for (std::uint64_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint64_t held = slots_[slot];
    if (held == 0) return std::nullopt;
    if ((held & kTagMask) == tag && texts_[(held & 0xffffffffu) - 1] == text) {
      return static_cast<std::uint32_t>((held & 0xffffffffu) - 1);
    }
  }
}

void TextPositions::grow() {
  slots_.assign(slots_.size() * 2, 0);
  const std::uint64_t mask = slots_.size() - 1;
  // Texts are already distinct, so any empty slot will do, and positions stay unchanged.
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    const std::uint64_t hash = text_hash(texts_[i]);
    std::uint64_t slot = hash & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = (hash & kTagMask) | (i + 1);
  }
}

}  // namespace velmor::engine
