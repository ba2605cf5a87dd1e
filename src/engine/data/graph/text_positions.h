#pragma once
// Dense positions 0, 1, 2, ... for the distinct texts of a long list (the
// node ids and edge types of one bulk request), found through open
// addressing over one flat table: no allocation per text, and each text is
// hashed once per lookup.
//
// The index keeps views: every text handed to insert() must outlive it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::engine {

class TextPositions {
 public:
  // Room for `expected` texts before the table first grows.
  explicit TextPositions(std::size_t expected = 0);

  // The position of `text` and whether it was added by this call (at the
  // end, as position size() - 1).
  std::pair<std::uint32_t, bool> insert(std::string_view text);
  // The same with the text's hash() already taken, so that a caller going
  // through a long list can prefetch() the slots of texts further on: each
  // lookup in a large table is a cache miss, and ahead they overlap.
  std::pair<std::uint32_t, bool> insert(std::string_view text, std::uint64_t hash);
  static std::uint64_t hash(std::string_view text);
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(slots_.data() + (hash & (slots_.size() - 1))); }
  std::optional<std::uint32_t> find(std::string_view text) const;

  std::string_view text(std::uint32_t position) const { return texts_[position]; }
  std::size_t size() const { return texts_.size(); }

 private:
  void grow();

  std::vector<std::string_view> texts_;
  // (upper 32 bits of the text's hash) << 32 | (position + 1); 0 is empty.
  std::vector<std::uint64_t> slots_;
};

}  // namespace velmor::engine
