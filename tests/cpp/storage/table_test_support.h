/*
 * Makes keys, rows and sorted row sets for table tests, and reads a built table's rows back
 * through a reader. sorted_rows calls make_row for each version, which gets its key from
 * table_pkey, so these rows share branch tag 7 and the "default" space. The same seed gives the
 * same rows again.
 */
#pragma once
// Rows and tables for the table-file tests.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/table/immutable_table.h"
#include "storage/keys/storage_row.h"
#include "storage/table/table_builder.h"

namespace velmor::storage::table_test {

inline BranchId test_branch(std::uint8_t tag = 7) {
  BranchId::Bytes b{};
  b[0] = tag;
  b[15] = 1;
  return BranchId(b);
}

inline PhysicalKey table_pkey(std::string_view user_key, std::string_view space = "default", std::uint8_t tag = 7) {
  return *new_physical_key(test_branch(tag), space, 0x20, view_of(user_key));
}

inline KeyedRow make_row(std::string_view user_key, std::uint64_t version, std::string_view value,
                         std::uint64_t timestamp = 0, bool tombstone = false) {
  StorageRow r;
  r.key = table_pkey(user_key);
  r.commit_version = version;
  // Zero stands for no timestamp given: version 4 then gets timestamp 40.
  r.timestamp = timestamp == 0 ? version * 10 : timestamp;
  if (!tombstone) r.value = bytes_of(value);
  r.is_tombstone = tombstone;
  return keyed_row(std::move(r));
}

// `keys` distinct keys (zero-padded, so text order is key order), each with
// versions counting down from `versions`; values of `value_len` bytes.
inline std::vector<KeyedRow> sorted_rows(std::size_t keys, std::uint64_t versions, std::size_t value_len = 24,
                                         std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<KeyedRow> rows;
  for (std::size_t k = 0; k < keys; ++k) {
    char name[32];
    // Doubling leaves gaps: key000001 is absent and sorts between key000000 and key000002.
    std::snprintf(name, sizeof name, "key%06zu", k * 2);
    // Newest version first; stopping at 1 keeps the unsigned counter from wrapping below zero.
    for (std::uint64_t v = versions; v >= 1; --v) {
      std::string value(value_len, 'a');
      for (char& ch : value) ch = static_cast<char>('a' + rng() % 26);
      const bool tomb = (k + v) % 7 == 0;
      // Key 1 with two versions gets 7, then 4. A tombstone comes where k + v divides by 7, such
      // as key 0 at v = 7.
      rows.push_back(make_row(name, v * 3 + k % 3, value, 0, tomb));
    }
  }
  return rows;
}

// An artifact's rows, read back from its bytes: a builder keeps none.
inline std::vector<KeyedRow> artifact_rows(const TableArtifact& artifact) {
  auto reader = open_table_reader_from_bytes(std::string(artifact.facts.object.text()), artifact.bytes, false, false);
  EXPECT_TRUE(reader) << (reader ? "" : reader.error().message());
  if (!reader) return {};
  auto rows = materialize_reader_rows(*reader);
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
  return rows ? **rows : std::vector<KeyedRow>{};
}

}  // namespace velmor::storage::table_test
