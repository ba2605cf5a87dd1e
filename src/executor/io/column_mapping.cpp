/*
 * Works out, from a schema alone, which column indices supply the key, the value, the encodings
 * and the metadata of an import. The key is settled first, because each later choice has to leave
 * that column out; a switch on the target then picks the value column and gathers the leftover
 * columns. A column name given by the caller must exist, while without one a short list of usual
 * names is tried. Failures come back as error values whose text mostly lists the columns that were
 * there, so a caller gets either a complete mapping or none.
 */
#include "executor/io/column_mapping.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include <arrow/api.h>

#include "executor/io/arrow_errors.h"
#include "executor/io/arrow_type_names.h"

namespace velmor::executor::io {

namespace {

// The value code also covers a missing document or embedding column; the embedding type code is
// kept for a column that was found but does not hold a list of floats.
constexpr std::string_view kKeyColumnCode = "invalid_argument.executor.arrow_key_column";
constexpr std::string_view kValueColumnCode = "invalid_argument.executor.arrow_value_column";
constexpr std::string_view kEmbeddingTypeCode = "invalid_argument.executor.arrow_embedding_type";

// The order of `names` decides, not the order of the schema: for columns id, key and the names
// key, _id, id the result is 1, the column called key.
std::optional<int> first_of(const arrow::Schema& schema, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (auto index = find_arrow_column(schema, name)) return index;
  }
  return std::nullopt;
}

std::string available_columns(const arrow::Schema& schema) {
  std::string text;
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (i > 0) text += ", ";
    text += schema.field(i)->name();
  }
  return text;
}

std::unexpected<ExecutorError> refuse(std::string_view code, std::string message) {
  return std::unexpected(ExecutorError::from_message(code, std::move(message)));
}

// Drops one column from both remaining lists, which must stay parallel. An index that is not
// listed is left alone, as happens when the metadata column is also the key.
void take_out(ArrowColumnMapping& mapping, int index) {
  auto at = std::find(mapping.remaining_indices.begin(), mapping.remaining_indices.end(), index);
  if (at == mapping.remaining_indices.end()) return;
  // The name goes first because its position is computed from `at`, which erasing from
  // remaining_indices would invalidate.
  mapping.remaining_names.erase(mapping.remaining_names.begin() + (at - mapping.remaining_indices.begin()));
  mapping.remaining_indices.erase(at);
}

bool is_float_item(const arrow::DataType& type) {
  return type.id() == arrow::Type::FLOAT || type.id() == arrow::Type::DOUBLE;
}

}  // namespace

std::optional<int> find_arrow_column(const arrow::Schema& schema, std::string_view name) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return i;
  }
  return std::nullopt;
}

void collect_remaining_columns(const arrow::Schema& schema, const std::vector<int>& excluded,
                               std::vector<int>& indices, std::vector<std::string>& names) {
  // Old contents are dropped, and each pass below appends to both lists or to neither, so names[i]
  // is the name of column indices[i].
  indices.clear();
  names.clear();
  for (int i = 0; i < schema.num_fields(); ++i) {
    const auto& name = schema.field(i)->name();
    if (std::find(excluded.begin(), excluded.end(), i) != excluded.end()) continue;
    if (name == "version" || name == "timestamp" || name == "key_encoding" || name == "value_encoding") continue;
    indices.push_back(i);
    names.push_back(name);
  }
}

std::expected<ArrowColumnMapping, ExecutorError> build_arrow_column_mapping(
    const arrow::Schema& schema, ArrowImportTarget target, const std::optional<std::string>& key_column,
    const std::optional<std::string>& value_column) {
  ArrowColumnMapping mapping;
  // A named key column that is missing is an error even if the schema has a column called key; the
  // usual names are tried only when the caller gave none.
  if (key_column) {
    auto index = find_arrow_column(schema, *key_column);
    if (!index) {
      return refuse(kKeyColumnCode,
                    "key column '" + *key_column + "' not found; available columns: " + available_columns(schema));
    }
    mapping.key_index = *index;
  } else {
    auto index = first_of(schema, {"key", "_id", "id"});
    if (!index) return refuse(kKeyColumnCode, "no key column found; available columns: " + available_columns(schema));
    mapping.key_index = *index;
  }
  const int key = mapping.key_index;

  // The key lookup has already run, so a graph or event target reaches its internal error only if
  // a key column was found.
  switch (target) {
    case ArrowImportTarget::Graph:
      return std::unexpected(arrow_internal_error("graph Arrow import does not use single-column mapping"));
    case ArrowImportTarget::Event:
      return std::unexpected(arrow_internal_error("event Arrow import does not use single-column mapping"));
    case ArrowImportTarget::Json: {
      if (value_column) {
        mapping.value_index = find_arrow_column(schema, *value_column);
        if (!mapping.value_index) {
          return refuse(kValueColumnCode, "document column '" + *value_column +
                                              "' not found; available columns: " + available_columns(schema));
        }
      } else {
        // Finding nothing is no error here: value_index stays empty and the document is built from
        // the remaining columns.
        mapping.value_index = first_of(schema, {"document", "value", "doc", "body"});
      }
      std::vector<int> excluded{key};
      if (mapping.value_index) excluded.push_back(*mapping.value_index);
      collect_remaining_columns(schema, excluded, mapping.remaining_indices, mapping.remaining_names);
      break;
    }
    case ArrowImportTarget::Vector: {
      std::optional<int> embedding;
      if (value_column) {
        embedding = find_arrow_column(schema, *value_column);
        if (!embedding) {
          return refuse(kValueColumnCode, "embedding column '" + *value_column +
                                              "' not found; available columns: " + available_columns(schema));
        }
      } else {
        embedding = first_of(schema, {"embedding", "vector", "embeddings", "emb"});
        if (!embedding) {
          return refuse(kValueColumnCode, "no embedding column found; available columns: " + available_columns(schema));
        }
      }
      const auto& field = schema.field(*embedding);
      const auto& type = *field->type();
      // Checked on the schema, so a column of the wrong type is refused before a row is read. Only
      // these two list types pass; a LargeList is refused like a scalar. Both have a single child
      // field, which makes field(0) the item type.
      if (type.id() == arrow::Type::LIST || type.id() == arrow::Type::FIXED_SIZE_LIST) {
        const auto& item = *type.field(0)->type();
        if (!is_float_item(item)) {
          return refuse(kEmbeddingTypeCode, "embedding column '" + field->name() + "' has inner type " +
                                                arrow_type_name(item) + "; expected Float32 or Float64");
        }
      } else {
        return refuse(kEmbeddingTypeCode, "embedding column '" + field->name() + "' has type " +
                                              arrow_type_name(type) + "; expected a float list");
      }
      mapping.value_index = embedding;
      collect_remaining_columns(schema, {key, *embedding}, mapping.remaining_indices, mapping.remaining_names);
      // The metadata and vector_revision columns come out after collecting, since
      // collect_remaining_columns does not skip them by name. For key, embedding, metadata,
      // vector_revision, color, the list goes from {2, 3, 4} to {4}, with metadata_index 2.
      mapping.metadata_index = find_arrow_column(schema, "metadata");
      if (mapping.metadata_index) take_out(mapping, *mapping.metadata_index);
      if (auto revision = find_arrow_column(schema, "vector_revision")) take_out(mapping, *revision);
      break;
    }
    case ArrowImportTarget::Kv: {
      if (value_column) {
        mapping.value_index = find_arrow_column(schema, *value_column);
        if (!mapping.value_index) {
          return refuse(kValueColumnCode, "value column '" + *value_column +
                                              "' not found; available columns: " + available_columns(schema));
        }
      } else {
        mapping.value_index = find_arrow_column(schema, "value");
      }
      if (mapping.value_index) {
        collect_remaining_columns(schema, {key, *mapping.value_index}, mapping.remaining_indices,
                                  mapping.remaining_names);
        break;
      }
      // With just two columns the one that is not the key is the value whatever its name: for id,
      // payload the value is the payload cell itself, not an object with a payload member. An
      // encoding column cannot stand in as the value, so key, key_encoding falls through and is
      // refused below.
      if (schema.num_fields() == 2) {
        const int other = key == 0 ? 1 : 0;
        const auto& name = schema.field(other)->name();
        if (name != "key_encoding" && name != "value_encoding") {
          mapping.value_index = other;
          break;
        }
      }
      std::vector<int> excluded{key};
      if (auto index = find_arrow_column(schema, "key_encoding")) excluded.push_back(*index);
      if (auto index = find_arrow_column(schema, "value_encoding")) excluded.push_back(*index);
      collect_remaining_columns(schema, excluded, mapping.remaining_indices, mapping.remaining_names);
      // Columns such as key, version, timestamp leave nothing to build a value from, as the last
      // two are skipped by name.
      if (mapping.remaining_indices.empty()) {
        return refuse(kValueColumnCode,
                      "no value column found; provide a `value` column, pass --value-column, or include value "
                      "columns. available columns: " +
                          available_columns(schema));
      }
      break;
    }
  }
  // Looked up for every target that gets this far; a missing encoding column just leaves its index
  // empty.
  mapping.key_encoding_index = find_arrow_column(schema, "key_encoding");
  mapping.value_encoding_index = find_arrow_column(schema, "value_encoding");
  if (target != ArrowImportTarget::Vector) mapping.metadata_index.reset();
  return mapping;
}

}  // namespace velmor::executor::io
