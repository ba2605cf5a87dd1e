// Vector rows of an import handed to a store that records its upserts.

#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "executor/io/store_imports.h"
#include "io_test_support.h"

namespace velmor::executor::io {
namespace {

using testing::array_of;
using testing::batch_of;

// Knows one collection, "docs", and turns down one key, "refused", so a test can tell rows the
// import drops from rows the store declines.
class FakeStore final : public VectorImportSink {
 public:
  std::expected<bool, ExecutorError> collection_listed(const std::string& collection) override {
    ++lookups;
    return collection == "docs";
  }
  std::expected<std::vector<bool>, ExecutorError> upsert(const std::string&,
                                                         std::vector<VectorImportEntry> entries) override {
    std::vector<bool> written;
    // The answer has one flag per entry, in entry order. It has to be built before the entries are
    // moved into `upserts` below.
    for (const auto& entry : entries) written.push_back(entry.key != "refused");
    upserts.push_back(std::move(entries));
    return written;
  }
  int lookups = 0;
  std::vector<std::vector<VectorImportEntry>> upserts;
};

// Five rows, of which only "a" ends up stored. The others have a null key, a value of 1e39 that
// exceeds the float range, a key the store declines, and, in the second batch, a null embedding.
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
  // Both batches have the same columns, so the mapping made from the first schema serves the
  // second too.
  auto mapping = build_arrow_column_mapping(*batches[0]->schema(), ArrowImportTarget::Vector, std::nullopt, std::nullopt);
  ASSERT_TRUE(mapping);
  auto counts = import_vector_rows(store, "docs", batches, *mapping);
  ASSERT_TRUE(counts) << counts.error().message();
  // The collection is looked up once for the whole import, not once per batch.
  EXPECT_EQ(store.lookups, 1);
  // One imported and four skipped make up the five rows. The second batch counts as a batch
  // although it yields no entry.
  EXPECT_EQ((std::tuple(counts->imported, counts->skipped, counts->batches)), (std::tuple(1u, 4u, 2u)));
  ASSERT_EQ(store.upserts.size(), 1u);  // the second batch gives no entry
  // "refused" does reach the store and is counted as skipped only because its flag came back
  // false. The unmapped "tag" column becomes a JSON object beside the embedding.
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
  // The only row has a null embedding, so the unknown collection is never reported and the import
  // succeeds.
  auto skipped = import_vector_rows(store, "other", unusable, *mapping);
  ASSERT_TRUE(skipped);
  EXPECT_EQ((std::tuple(skipped->imported, skipped->skipped)), (std::tuple(0u, 1u)));

  // Only the embedding column of this batch is used, paired below with the raw key.
  auto binary_keys = batch_of({
      {"key", array_of(arrow::binary(), R"(["\u00ff"])")},
      {"embedding", array_of(arrow::list(arrow::float32()), "[[1]]")},
  });
  // "\u00ff" is the UTF-8 pair C3 BF; a lone 0xFF needs raw bytes.
  arrow::BinaryBuilder raw;
  ASSERT_TRUE(raw.Append("\xff", 1).ok());
  auto bad = batch_of({{"key", raw.Finish().ValueOrDie()}, {"embedding", binary_keys->column(1)}});
  auto bad_mapping = build_arrow_column_mapping(*bad->schema(), ArrowImportTarget::Vector, std::nullopt, std::nullopt);
  // A key that is not UTF-8 fails the import as a whole, whereas a null key merely skips its row.
  auto refused = import_vector_rows(store, "docs", {bad}, *bad_mapping);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "invalid_argument.executor.arrow_vector_key");
  EXPECT_EQ(refused.error().message(), "vector import key is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

// A sink that holds the entries of two upserts and writes them together,
// reading their embeddings (views into the batches) only then.
class PairingStore final : public VectorImportSink {
 public:
  std::expected<bool, ExecutorError> collection_listed(const std::string&) override { return true; }
  std::expected<std::vector<bool>, ExecutorError> upsert(const std::string&,
                                                         std::vector<VectorImportEntry> entries) override {
    // This local hides the member of the same name; `write()` fills the member. Entries are
    // reported as written while they are still only held.
    std::vector<bool> written(entries.size(), true);
    for (auto& entry : entries) held.push_back(std::move(entry));
    // Even-numbered upserts write what is held. With five upserts the last entry stays behind
    // until `flush()`.
    if (++upserts % 2 == 0) write();
    return written;
  }
  std::expected<void, ExecutorError> flush() override {
    write();
    return {};
  }
  // While this is true the batches behind the held entries must stay alive, because the embeddings
  // point into them.
  bool holding() const override { return !held.empty(); }
  void write() {
    // The floats are copied out here, so once `held` is cleared nothing in the store refers to a
    // batch.
    for (const auto& entry : held) written.emplace_back(entry.key, std::vector<float>(entry.embedding().begin(), entry.embedding().end()));
    held.clear();
  }
  int upserts = 0;
  std::vector<VectorImportEntry> held;
  std::vector<std::pair<std::string, std::vector<float>>> written;
};

TEST(VectorImportRows, StreamedBatchesAreLetGoOnceTheSinkHoldsNoneOfTheirEntries) {
  PairingStore store;
  // Weak pointers let the test see when a batch is freed without keeping it alive itself.
  std::vector<std::weak_ptr<arrow::RecordBatch>> handed;
  std::vector<std::size_t> alive_at_read;  // batches still alive when each was asked for
  int next_row = 0;
  auto next = [&]() -> std::expected<std::shared_ptr<arrow::RecordBatch>, ExecutorError> {
    // Counted before the new batch is built, so the number covers earlier batches only.
    alive_at_read.push_back(static_cast<std::size_t>(
        std::ranges::count_if(handed, [](const auto& batch) { return !batch.expired(); })));
    // A null batch marks the end of the stream. It is returned on the sixth read, which is why six
    // counts are recorded for five batches.
    if (next_row == 5) return nullptr;
    const std::string key = "k" + std::to_string(next_row);
    const std::string value = std::to_string(next_row++);
    auto batch = batch_of({{"key", array_of(arrow::utf8(), "[\"" + key + "\"]")},
                           {"embedding", array_of(arrow::list(arrow::float32()), "[[" + value + ", 1]]")}});
    handed.push_back(batch);
    return batch;
  };
  // An empty batch supplies the schema, since the mapping is needed before the first streamed
  // batch is read.
  auto schema = batch_of({{"key", array_of(arrow::utf8(), "[]")},
                          {"embedding", array_of(arrow::list(arrow::float32()), "[]")}})->schema();
  auto mapping = build_arrow_column_mapping(*schema, ArrowImportTarget::Vector, std::nullopt, std::nullopt);
  ASSERT_TRUE(mapping);
  auto counts = import_vector_rows(store, "docs", NextBatch(next), 5, *mapping);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ((std::tuple(counts->imported, counts->skipped, counts->batches)), (std::tuple(5u, 0u, 5u)));
  // The sink holds a batch's entries until the next upsert writes them both:
  // one batch is alive when the second is read, none when the third is.
  EXPECT_EQ(alive_at_read, (std::vector<std::size_t>{0, 1, 0, 1, 0, 1}));
  ASSERT_EQ(store.written.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(store.written[static_cast<std::size_t>(i)],
              std::pair(std::string("k") + std::to_string(i), std::vector<float>{static_cast<float>(i), 1.0f}));
  }
  // The fifth batch was still alive at the final read; the flush at the end of the import lets it
  // go as well.
  EXPECT_TRUE(std::ranges::all_of(handed, [](const auto& batch) { return batch.expired(); }));
}

}  // namespace
}  // namespace velmor::executor::io
