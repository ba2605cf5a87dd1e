// The live rows of a collection read from its store in memory: the same
// entries, in the same order, as a scan that decodes the rows, and offered
// only while the store stands at the branch head.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "branch_test_support.h"
#include "vector_row_test_support.h"
#include "core/json/writer.h"
#include "engine/codec/vector_records.h"
#include "engine/data/vector/vector_artifact_store.h"
#include "engine/data/vector/vector_service.h"

namespace velmor::engine {
namespace {

using testing::EngineDatabase;

using Seen = testing::SeenVectorRow;
constexpr auto seen = testing::seen_vector_row;

class CurrentVectorRows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.ok());
    auto made = env.db().vector_scope(std::string(env.db().default_branch_name()), "default");
    ASSERT_OK(made);
    scope.emplace(std::move(*made));
    ASSERT_OK(create_vector_collection(*scope, "c", VectorCollectionConfig{std::nullopt, 3, VectorMetric::Cosine}));
  }

  std::vector<Seen> scanned(std::string_view prefix = "") {
    auto rows = scan_vectors(*scope, "c", std::nullopt, std::nullopt);
    EXPECT_TRUE(rows.has_value());
    std::vector<Seen> out;
    if (!rows) return out;
    for (const VectorEntry& e : *rows) {
      if (e.key.starts_with(prefix)) {
        out.push_back(seen(e.key, e.embedding, e.metadata, e.vector_revision, e.version, e.timestamp));
      }
    }
    return out;
  }

  // Nullopt when the store was not offered.
  std::optional<std::vector<Seen>> current(std::string_view prefix = "", std::size_t stop_after = SIZE_MAX) {
    std::vector<Seen> out;
    auto visited = visit_current_vectors(*scope, "c", prefix, [&](const StoredVectorView& row) {
      out.push_back(seen(row.key, row.embedding, row.metadata.tree(), row.vector_revision, row.version, row.timestamp));
      return out.size() < stop_after;
    });
    EXPECT_TRUE(visited.has_value());
    if (!visited || !*visited) {
      EXPECT_TRUE(out.empty());
      return std::nullopt;
    }
    return out;
  }

  EngineDatabase env;
  std::optional<VectorDataScope> scope;
};

TEST_F(CurrentVectorRows, StoreAtTheHeadGivesTheScannedEntries) {
  // Keys out of order, with bytes above 0x7f (which sort after ASCII),
  // metadata of every kind, values at the edges of the float range.
  std::vector<VectorUpsertEntry> first = {
      {"b-2", {0.1f, -0.0f, 3.4028235e38f}, json::Value(json::Object{{"z", json::Value(1.5)}, {"a", json::Value(std::int64_t{-3})}})},
      {"\xc3\xa9t\xc3\xa9", {1e-45f, 1.0f, -2.5f}, std::nullopt},
      {"a-1", {7.0f, 8.0f, 9.0f},
       json::Value(json::Object{{"s", json::Value("\xe2\x82\xac \"q\"")},
                                {"n", json::Value(std::uint64_t{18446744073709551615u})},
                                {"l", json::Value(json::Array{json::Value(true), json::Value(nullptr)})}})},
      {"b-1", {0.3f, 0.2f, 0.1f}, json::Value(json::Object{})},
      {"zz", {1.17549435e-38f, 5.0f, 6.0f}, json::Value(json::Object{{"x", json::Value(0.1)}})},
  };
  ASSERT_OK(upsert_vectors(*scope, "c", std::move(first)));
  // A rewrite (a new revision) and a deletion, applied to the store as they commit.
  ASSERT_OK(upsert_vectors(*scope, "c", {{"b-1", {0.5f, 0.5f, 0.5f}, std::nullopt}}));
  ASSERT_OK(delete_vectors(*scope, "c", {"zz"}));

  const std::vector<Seen> all = scanned();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.back().key, "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(current(), all);
  EXPECT_EQ(current("b-"), scanned("b-"));
  EXPECT_EQ(current("none"), std::vector<Seen>{});
  auto stopped = current("", 2);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, std::vector<Seen>(all.begin(), all.begin() + 2));
  // The store went back to the cache after each visit.
  EXPECT_TRUE(current());
}

TEST_F(CurrentVectorRows, OfferedOnlyWhileTheStoreStandsAtTheHead) {
  ASSERT_OK(upsert_vectors(*scope, "c", {{"k1", {1.0f, 2.0f, 3.0f}, std::nullopt}, {"k2", {3.0f, 2.0f, 1.0f}, std::nullopt}}));
  ASSERT_TRUE(current());

  // A commit the store never saw: the rows are to be read instead.
  auto encoded = encode_stored_vector_record("c", "outside", 1, std::vector<float>{4.0f, 4.0f, 4.0f}, std::nullopt);
  ASSERT_OK(encoded);
  const auto branch = env.db().default_branch_name();
  env.commit(branch, "default",
             {RowMutation::put(StorageRowKey{vector_row_key("default", "c", "outside"),
                                             env.record(branch).storage_branch_id, EngineStorageSpace::VectorRows},
                               *encoded)});
  EXPECT_FALSE(current());
  EXPECT_FALSE(current());  // an export does not rebuild the store

  // A search rebuilds it at the head; then it is offered again, with the
  // row it had not seen.
  ASSERT_OK(search_vectors(*scope, "c", std::vector<float>{1.0f, 0.0f, 0.0f}, 10, std::nullopt, AsOfPoint::latest()));
  auto after = current();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, scanned());
  EXPECT_EQ(after->size(), 3u);

  // No store cached at all.
  env.db().vector_artifacts().embedding_stores().clear();
  EXPECT_FALSE(current());
}

TEST_F(CurrentVectorRows, MissingCollectionFailsAsTheScanDoes) {
  auto scan = scan_vectors(*scope, "absent", std::nullopt, std::nullopt);
  auto visit = visit_current_vectors(*scope, "absent", "", [](const StoredVectorView&) { return true; });
  ASSERT_FALSE(scan);
  ASSERT_FALSE(visit);
  EXPECT_EQ(visit.error().code(), scan.error().code());
  EXPECT_EQ(visit.error().message(), scan.error().message());
}

}  // namespace
}  // namespace velmor::engine
