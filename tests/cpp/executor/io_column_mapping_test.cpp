// Choosing the key, value, document and embedding columns of an imported file.

#include <gtest/gtest.h>

#include "executor/io/column_mapping.h"
#include "io_test_support.h"

namespace velmor::executor::io {
namespace {

// Checks which columns an import uses, judged from a schema alone, without any rows. Schemas are
// put together from names and types, with a shortcut for tests where the names matter and the
// types are all text. Each goes to build_arrow_column_mapping with a target and optional explicit
// key and value names, and the test looks at the chosen indices, the remaining columns, or the
// code and message of the refusal.
std::shared_ptr<arrow::Schema> schema_of(std::vector<std::pair<std::string, std::shared_ptr<arrow::DataType>>> fields) {
  arrow::FieldVector out;
  for (auto& [name, type] : fields) out.push_back(arrow::field(name, type));
  return arrow::schema(out);
}

std::shared_ptr<arrow::Schema> text_schema(std::vector<std::string> names) {
  std::vector<std::pair<std::string, std::shared_ptr<arrow::DataType>>> fields;
  for (auto& name : names) fields.emplace_back(name, arrow::utf8());
  return schema_of(fields);
}

// Success gives "ok", so a mapping that should have been refused fails the comparison instead of
// being read for an error it does not have.
std::string failure_of(const std::shared_ptr<arrow::Schema>& schema, ArrowImportTarget target,
                       std::optional<std::string> key = std::nullopt, std::optional<std::string> value = std::nullopt) {
  auto mapping = build_arrow_column_mapping(*schema, target, key, value);
  if (mapping) return "ok";
  return mapping.error().code() + ": " + mapping.error().message();
}

// The order of the candidate names decides, not the order of the columns: key at index 1 beats id
// at index 0, and so does _id. Names match by exact case, so Key is not found.
TEST(ArrowColumnMapping, KeyCandidatesInTheirOwnOrder) {
  auto mapping = build_arrow_column_mapping(*text_schema({"id", "key", "value"}), ArrowImportTarget::Kv, std::nullopt, std::nullopt);
  EXPECT_EQ(mapping->key_index, 1);
  mapping = build_arrow_column_mapping(*text_schema({"id", "_id", "value"}), ArrowImportTarget::Kv, std::nullopt, std::nullopt);
  EXPECT_EQ(mapping->key_index, 1);
  EXPECT_EQ(failure_of(text_schema({"Key", "value"}), ArrowImportTarget::Kv),
            "invalid_argument.executor.arrow_key_column: no key column found; available columns: Key, value");
  // An explicit name that is missing is an error even though a column called key exists; there is
  // no falling back to the candidates.
  EXPECT_EQ(failure_of(text_schema({"key", "value"}), ArrowImportTarget::Kv, "k"),
            "invalid_argument.executor.arrow_key_column: key column 'k' not found; available columns: key, value");
  // The key step comes first, even for targets that build no mapping.
  EXPECT_EQ(failure_of(text_schema({"node_id"}), ArrowImportTarget::Graph),
            "invalid_argument.executor.arrow_key_column: no key column found; available columns: node_id");
  EXPECT_EQ(failure_of(text_schema({"key"}), ArrowImportTarget::Event),
            "internal.executor.arrow: event Arrow import does not use single-column mapping");
}

TEST(ArrowColumnMapping, KvValueRules) {
  // A single column beside the key becomes the value whatever its name, so nothing remains.
  auto pair = build_arrow_column_mapping(*text_schema({"key", "payload"}), ArrowImportTarget::Kv, std::nullopt, std::nullopt);
  EXPECT_EQ(pair->value_index, 1);
  EXPECT_TRUE(pair->remaining_indices.empty());
  // A timestamp alone beside the key counts as the value, but beside version and key_encoding it
  // is left out, and no value column is found. An encoding column is not a value even when it
  // stands alone.
  auto timestamp = build_arrow_column_mapping(*text_schema({"key", "timestamp"}), ArrowImportTarget::Kv, std::nullopt, std::nullopt);
  EXPECT_EQ(timestamp->value_index, 1);
  EXPECT_EQ(failure_of(text_schema({"key", "value_encoding"}), ArrowImportTarget::Kv),
            "invalid_argument.executor.arrow_value_column: no value column found; provide a `value` column, pass "
            "--value-column, or include value columns. available columns: key, value_encoding");
  // The code and the colon with its blank take 46 characters, so the text of the message is not
  // compared.
  EXPECT_EQ(failure_of(text_schema({"key", "version", "timestamp", "key_encoding"}), ArrowImportTarget::Kv).substr(0, 46),
            "invalid_argument.executor.arrow_value_column: ");
  // Remaining columns keep the order of the file, b before a, and are not sorted. The columns
  // version and key_encoding drop out, the latter with its own index, 4.
  auto remaining = build_arrow_column_mapping(*text_schema({"key", "b", "version", "a", "key_encoding"}),
                                              ArrowImportTarget::Kv, std::nullopt, std::nullopt);
  EXPECT_FALSE(remaining->single_column());
  EXPECT_EQ(remaining->remaining_names, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(remaining->key_encoding_index, 4);
  EXPECT_EQ(failure_of(text_schema({"key", "value"}), ArrowImportTarget::Kv, std::nullopt, "v"),
            "invalid_argument.executor.arrow_value_column: value column 'v' not found; available columns: key, value");
}

TEST(ArrowColumnMapping, JsonDocumentRules) {
  auto both = build_arrow_column_mapping(*text_schema({"key", "value", "document"}), ArrowImportTarget::Json, std::nullopt, std::nullopt);
  EXPECT_EQ(both->value_index, 2);
  EXPECT_EQ(both->remaining_names, (std::vector<std::string>{"value"}));
  // A key alone is enough for a JSON import, while a key-value import refuses to go on without a
  // value column.
  auto bare = build_arrow_column_mapping(*text_schema({"key"}), ArrowImportTarget::Json, std::nullopt, std::nullopt);
  EXPECT_FALSE(bare->single_column());
  EXPECT_TRUE(bare->remaining_indices.empty());
  // A column sharing the key's name at another position is not excluded.
  auto twin = build_arrow_column_mapping(*text_schema({"key", "x", "key"}), ArrowImportTarget::Json, std::nullopt, std::nullopt);
  EXPECT_EQ(twin->remaining_indices, (std::vector<int>{1, 2}));
  EXPECT_EQ(failure_of(text_schema({"key"}), ArrowImportTarget::Json, std::nullopt, "doc"),
            "invalid_argument.executor.arrow_value_column: document column 'doc' not found; available columns: key");
}

TEST(ArrowColumnMapping, VectorEmbeddingRules) {
  auto floats = arrow::list(arrow::float32());
  auto mapping = build_arrow_column_mapping(
      *schema_of({{"key", arrow::utf8()}, {"emb", floats}, {"vector", floats}, {"metadata", arrow::utf8()},
                  {"vector_revision", arrow::uint64()}, {"tag", arrow::utf8()}}),
      ArrowImportTarget::Vector, std::nullopt, std::nullopt);
  ASSERT_TRUE(mapping);
  // The name vector at index 2 beats emb at index 1, and the float list that was not chosen joins
  // the remaining columns like any other. The revision column is left out of them.
  EXPECT_EQ(mapping->value_index, 2);
  EXPECT_EQ(mapping->metadata_index, 3);
  EXPECT_EQ(mapping->remaining_names, (std::vector<std::string>{"emb", "tag"}));
  // Naming the column does not lift the type check: a large list is refused although its items are
  // floats.
  EXPECT_EQ(failure_of(schema_of({{"key", arrow::utf8()}, {"e", arrow::large_list(arrow::float32())}}),
                       ArrowImportTarget::Vector, std::nullopt, "e"),
            "invalid_argument.executor.arrow_embedding_type: embedding column 'e' has type LargeList(Float32); "
            "expected a float list");
  EXPECT_EQ(failure_of(schema_of({{"key", arrow::utf8()}, {"embedding", arrow::list(arrow::int64())}}), ArrowImportTarget::Vector),
            "invalid_argument.executor.arrow_embedding_type: embedding column 'embedding' has inner type Int64; "
            "expected Float32 or Float64");
  EXPECT_EQ(failure_of(schema_of({{"key", arrow::utf8()}, {"embedding", arrow::utf8()}}), ArrowImportTarget::Vector),
            "invalid_argument.executor.arrow_embedding_type: embedding column 'embedding' has type Utf8; expected a "
            "float list");
  EXPECT_EQ(failure_of(text_schema({"key", "x"}), ArrowImportTarget::Vector),
            "invalid_argument.executor.arrow_value_column: no embedding column found; available columns: key, x");
}

}  // namespace
}  // namespace velmor::executor::io
