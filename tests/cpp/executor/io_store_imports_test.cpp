// Vector rows of an import handed to a store that records its upserts.

#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "executor/io/store_imports.h"
#include "io_test_support.h"

namespace velmor::executor::io {
namespace {

using testing::array_of;
using testing::batch_of;

class FakeStore final : public VectorImportSink {
 public:
  std::expected<bool, ExecutorError> collection_listed(const std::string& collection) override {
    ++lookups;
    return collection == "docs";
  }
  std::expected<std::vector<bool>, ExecutorError> upsert(const std::string&,
                                                         std::vector<VectorImportEntry> entries) override {
    std::vector<bool> written;
    for (const auto& entry : entries) written.push_back(entry.key != "refused");
    upserts.push_back(std::move(entries));
    return written;
  }
  int lookups = 0;
  std::vector<std::vector<VectorImportEntry>> upserts;
};

Batches vector_batches() {
  auto first = batch_of({
      {"key", array_of(arrow::utf8(), R"(["a", null, "b", "refused"])")},
      {"embedding", array_of(arrow::list(arrow::float64()), "[[0.5, 1], [1, 2], [1e39, 0], [3, 4]]")},
      {"tag", array_of(arrow::utf8(), R"(["x", "y", "z", "w"])")},
  });
  auto second = batch_of({
      {"key", array_of(arrow::utf8(), R"(["c"])")},
      {"embedding", array_of(arrow::list(arrow::float64()), "[null]")},
      {"tag", array_of(arrow::utf8(), R"(["v"])")},
  });
  return {first, second};
}

TEST(VectorImportRows, EntriesPerBatchAndSkippedRows) {
  FakeStore store;
  const auto batches = vector_batches();
  auto mapping = build_arrow_column_mapping(*batches[0]->schema(), ArrowImportTarget::Vector, std::nullopt, std::nullopt);
  ASSERT_TRUE(mapping);
  auto counts = import_vector_rows(store, "docs", batches, *mapping);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(store.lookups, 1);
  EXPECT_EQ((std::tuple(counts->imported, counts->skipped, counts->batches)), (std::tuple(1u, 4u, 2u)));
  ASSERT_EQ(store.upserts.size(), 1u);  // the second batch gives no entry
  EXPECT_EQ(store.upserts[0], (std::vector<VectorImportEntry>{
                                  {"a", {0.5, 1.0}, *json::parse(R"({"tag":"x"})")},
                                  {"refused", {3.0, 4.0}, *json::parse(R"({"tag":"w"})")},
                              }));
}

TEST(VectorImportRows, MissingCollectionShowsAtTheFirstUsableRow) {
  FakeStore store;
  const auto batches = vector_batches();
  auto mapping = build_arrow_column_mapping(*batches[0]->schema(), ArrowImportTarget::Vector, std::nullopt, std::nullopt);
  auto missing = import_vector_rows(store, "other", batches, *mapping);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "not_found.engine.vector_collection");
  EXPECT_EQ(missing.error().message(),
            "vector collection `other` does not exist; create it with the desired distance metric before importing "
            "(Arrow import does not create vector collections)");
  // Without a usable row the import succeeds with everything skipped.
  Batches unusable{vector_batches()[1]};
  auto skipped = import_vector_rows(store, "other", unusable, *mapping);
  ASSERT_TRUE(skipped);
  EXPECT_EQ((std::tuple(skipped->imported, skipped->skipped)), (std::tuple(0u, 1u)));

  auto binary_keys = batch_of({
      {"key", array_of(arrow::binary(), R"(["\u00ff"])")},
      {"embedding", array_of(arrow::list(arrow::float32()), "[[1]]")},
  });
  // "\u00ff" is the UTF-8 pair C3 BF; a lone 0xFF needs raw bytes.
  arrow::BinaryBuilder raw;
  ASSERT_TRUE(raw.Append("\xff", 1).ok());
  auto bad = batch_of({{"key", raw.Finish().ValueOrDie()}, {"embedding", binary_keys->column(1)}});
  auto bad_mapping = build_arrow_column_mapping(*bad->schema(), ArrowImportTarget::Vector, std::nullopt, std::nullopt);
  auto refused = import_vector_rows(store, "docs", {bad}, *bad_mapping);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "invalid_argument.executor.arrow_vector_key");
  EXPECT_EQ(refused.error().message(), "vector import key is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

}  // namespace
}  // namespace velmor::executor::io
