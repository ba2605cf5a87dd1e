// The checks command handlers run on their arguments before the scope is
// bound: the same rules as the engine's, and the few places where the
// argument forms differ (empty listing prefixes, start ids, filter numbers).

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/validation/argument_checks.h"

namespace velmor::engine {
namespace {

template <class T>
void expect_refused(const std::expected<T, EngineError>& result, std::string_view code, std::string_view message) {
  ASSERT_FALSE(result.has_value()) << message;
  EXPECT_EQ(result.error().code(), code);
  EXPECT_EQ(result.error().message(), message);
}

TEST(ArgumentChecks, RefusalsCarryTheEngineCodeMessageAndDetails) {
  expect_refused(validate_kv_key_arg({}), "invalid_argument.engine.kv_key", "KV key must not be empty");
  EXPECT_EQ(validate_kv_key_arg({0x00}).value(), storage::Bytes{0x00});

  auto event_type = validate_event_type_arg(std::string(300, 'e'));
  expect_refused(event_type, "invalid_argument.engine.event_type",
                 "event type exceeds the maximum length (300 bytes; the limit is 256)");
  EXPECT_EQ(event_type.error().details(),
            (std::vector<ErrorDetail>{{"actual_bytes", "300"}, {"limit_bytes", "256"}}));

  expect_refused(validate_embedding_model_arg(std::string(257, 'm')), "invalid_argument.engine.embedding_model",
                 "embedding model is too long (257 bytes; the limit is 256)");
  expect_refused(validate_product_space_arg("_system_"), "invalid_argument.engine.product_space_reserved",
                 "product space is reserved for engine control data");
  expect_refused(validate_graph_edge_type_arg("_x"), "invalid_argument.engine.graph_edge_type_reserved",
                 "graph edge type is reserved for engine internals");
  expect_refused(validate_graph_name_arg("a/b"), "invalid_argument.engine.graph_name",
                 "graph name must not contain `/`");
  expect_refused(validate_vector_collection_name_arg(""), "invalid_argument.engine.vector_collection",
                 "vector collection name must not be empty");
  expect_refused(validate_json_index_name_arg("_i"), "invalid_argument.engine.json_index_name_reserved",
                 "JSON index name is reserved for engine internals");
  expect_refused(validate_json_document_id_arg("a\nb"), "invalid_argument.engine.json_document_id",
                 "JSON document id contains an unsupported control byte");

  const auto target = validate_graph_binding_key_arg(PrimitiveKind::Json, std::nullopt, "default", "doc-1");
  EXPECT_EQ(target.value(), (GraphBindingTarget{PrimitiveKind::Json, std::nullopt, "default", "doc-1"}));
  expect_refused(validate_graph_binding_key_arg(PrimitiveKind::Json, std::nullopt, "default", " "),
                 "invalid_argument.engine.graph_binding", "graph binding key must not be empty");
}

// Ids are looked over eight bytes at a time: a NUL or a line feed at any
// place of an id is refused, bytes close to them (other controls, the same
// low bits with the high bit set) are not.
TEST(ArgumentChecks, DocumentIdControlBytesAtEveryPlace) {
  for (std::size_t size = 1; size <= 20; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const char c : {'\0', '\n', '\x01', '\x0B', '\x80', '\x8A', '\t', '\r'}) {
        std::string id(size, 'a');
        id[at] = c;
        const bool refused = c == '\0' || c == '\n';
        if (refused) {
          expect_refused(validate_json_document_id_arg(id), "invalid_argument.engine.json_document_id",
                         "JSON document id contains an unsupported control byte");
        } else {
          EXPECT_TRUE(validate_json_document_id_arg(id).has_value()) << size << " " << at << " " << int(c);
        }
      }
    }
  }
}

TEST(ArgumentChecks, JsonListingArguments) {
  // An absent or empty listing prefix means no prefix; any other goes through the id rule.
  EXPECT_EQ(check_json_prefix(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(check_json_prefix(std::string()).value(), std::nullopt);
  EXPECT_EQ(check_json_prefix(std::string("user:")).value(), std::optional<std::string>("user:"));
  expect_refused(check_json_prefix(std::string("a\n")), "invalid_argument.engine.json_document_id",
                 "JSON document id contains an unsupported control byte");

  // A start id is refused when empty.
  EXPECT_EQ(check_json_start_key(std::nullopt).value(), std::nullopt);
  expect_refused(check_json_start_key(std::string()), "invalid_argument.engine.json_document_id",
                 "JSON document id must not be empty");
  EXPECT_EQ(check_json_start_key(std::string(" ")).value(), std::optional<std::string>(" "));

  expect_refused(check_json_document_id(std::string(65536, 'd')), "invalid_argument.engine.json_document_id",
                 "JSON document id is too long (65536 bytes; the limit is 65535)");
  EXPECT_EQ(check_json_document_id("doc").value(), "doc");
}

TEST(ArgumentChecks, VectorFilterConditions) {
  EXPECT_TRUE(validate_vector_filter("score", 1.5).has_value());
  EXPECT_TRUE(validate_vector_filter("label", std::nullopt).has_value());
  auto dotted = validate_vector_filter("a.b", 1.0);
  ASSERT_FALSE(dotted.has_value());
  EXPECT_EQ(dotted.error().code(), "invalid_argument.engine.vector_metadata_field");
  EXPECT_EQ(dotted.error().message(), "vector metadata field must be a top-level field name");
  for (double bad : {double(INFINITY), -double(INFINITY), std::nan("")}) {
    auto refused = validate_vector_filter("score", bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "invalid_argument.engine.vector_filter");
    EXPECT_EQ(refused.error().message(), "vector metadata filter number must be finite");
  }
  // The field is checked before the value.
  EXPECT_EQ(validate_vector_filter("", std::nan("")).error().message(), "vector metadata field must not be empty");
}

}  // namespace
}  // namespace velmor::engine
