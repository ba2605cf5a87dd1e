#pragma once
// A vector row as a test compares it, whether a scan decoded it or a
// collection's store in memory offered it: every field, the embedding bit
// for bit and the metadata as its sorted text.

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/json/writer.h"

namespace velmor::engine::testing {

struct SeenVectorRow {
  std::string key;
  std::vector<std::uint32_t> embedding_bits;
  std::optional<std::string> metadata;
  std::uint64_t vector_revision = 0;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  friend bool operator==(const SeenVectorRow&, const SeenVectorRow&) = default;
};

inline SeenVectorRow seen_vector_row(std::string_view key, std::span<const float> embedding,
                                     const std::optional<json::Value>& metadata, std::uint64_t revision,
                                     std::uint64_t version, std::uint64_t timestamp) {
  SeenVectorRow out{std::string(key), {}, std::nullopt, revision, version, timestamp};
  for (float v : embedding) out.embedding_bits.push_back(std::bit_cast<std::uint32_t>(v));
  if (metadata) {
    out.metadata.emplace();
    json::write_value(*out.metadata, *metadata, /*sort_keys=*/true);
  }
  return out;
}

}  // namespace velmor::engine::testing
