// Splitting stored rows of the nine compared capabilities, and the stored
// values merges report.

#include <gtest/gtest.h>

#include "branch_test_support.h"
#include "engine/branch/stored_value_views.h"
#include "engine/persistence/key_components.h"
#include "engine/data/capability_rows.h"

namespace velmor::engine {
namespace {

using testing::stored_record;

// Encodes one text component on its own and returns it as a string, so that a key suffix of
// several components can be joined with plain `+`.
std::string component(std::string_view text) {
  storage::Bytes out;
  append_text_component(out, text, "test component");
  return std::string(storage::text_of(out));
}

// The third field, 42 here, is the commit version. The value is optional although the row is not a
// deletion, because the damaged-row cases below need live rows with no value.
EngineRow live(RowKey key, std::optional<storage::Bytes> value) {
  return EngineRow{std::move(key), std::move(value), 42, 7, false};
}
// The commit version differs from the one in `live`, so the check for 43 shows that it was read
// from this row.
EngineRow deletion(RowKey key) { return EngineRow{std::move(key), std::nullopt, 43, 8, true}; }

TEST(CapabilityRows, IdentityIsTheKeyAfterTheFamilyPrefix) {
  // The length must be given: built from the literal alone, the string would stop at the first
  // zero byte and be empty. With it, the suffix is eight bytes ending in 5.
  const std::string sequence("\0\0\0\0\0\0\0\5", 8);
  auto event = decode_capability_row(BranchCapability::Event, "s", deletion(build_row_key(RowFamily::Event, "s", sequence)));
  ASSERT_OK(event);
  EXPECT_EQ(event->identity, storage::bytes_of(sequence));
  // A deletion without a value decodes normally. The same absence in a row that is not a deletion
  // is reported as data loss, as the next test shows.
  EXPECT_FALSE(event->value.has_value());
  EXPECT_EQ(event->commit_version, 43u);

  // Four components make up the suffix. The identity keeps them all as encoded bytes, while the
  // graph lookup below picks out just the first, "g".
  const std::string edge = component("g") + component("a") + component("knows") + component("b");
  auto edge_row = decode_capability_row(BranchCapability::GraphEdge, "s",
                                        live(build_row_key(RowFamily::GraphOutEdge, "s", edge), storage::Bytes{1}));
  ASSERT_OK(edge_row);
  EXPECT_EQ(edge_row->identity, storage::bytes_of(edge));
  EXPECT_EQ(edge_row->value, storage::Bytes{1});

  auto graph = capability_graph_of_row(BranchCapability::GraphEdge, "s", build_row_key(RowFamily::GraphOutEdge, "s", edge));
  ASSERT_OK(graph);
  EXPECT_EQ(*graph, "g");
  // The result has two layers: the call succeeds, and the optional inside is empty. A key of one
  // 0xFF byte brings no error here, so an event row gets the answer "no graph" without needing a
  // well-formed key.
  auto none = capability_graph_of_row(BranchCapability::Event, "s", storage::Bytes{0xFF});
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

TEST(CapabilityRows, DamagedRowsFailWithTheFamilyTexts) {
  struct Case {
    const char* name;
    BranchCapability capability;
    EngineRow row;
    const char* code;
    const char* message;
  };
  const std::string node = component("g") + component("n");
  // The first three cases have matching keys and lack a value. The last two carry a value, so
  // their errors can come from the key alone: one names space "other" while "s" is asked for, the
  // other has the JSON family where KV is expected.
  const std::vector<Case> cases = {
      {"live graph node without value", BranchCapability::GraphNode,
       live(build_row_key(RowFamily::GraphNode, "s", node), std::nullopt), "data_loss.engine.graph_node_record",
       "stored graph row is present but carries no value"},
      {"live kv row without value", BranchCapability::Kv, live(build_row_key(RowFamily::KvPair, "s", "k"), std::nullopt),
       "data_loss.engine.kv_value", "stored KV row is present but carries no value"},
      {"live document without value", BranchCapability::Json,
       live(build_row_key(RowFamily::JsonDocument, "s", "d"), std::nullopt), "data_loss.engine.json_document",
       "stored JSON document row is present but carries no value"},
      {"event of another space", BranchCapability::Event,
       live(build_row_key(RowFamily::Event, "other", std::string(8, '\0')), storage::Bytes{1}),
       "data_loss.engine.event_key", "stored event row key is not valid for the selected product space"},
      {"kv key under the json family", BranchCapability::Kv,
       live(build_row_key(RowFamily::JsonDocument, "s", "k"), storage::Bytes{1}), "data_loss.engine.kv_key",
       "stored KV row key is not valid for the selected product space"},
  };
  for (const Case& c : cases) {
    // The trace names the case in a failure report. The macro below asserts that decoding failed,
    // so a case that decodes by mistake ends the whole test and later cases do not run.
    SCOPED_TRACE(c.name);
    EXPECT_ENGINE_ERROR(decode_capability_row(c.capability, "s", c.row), c.code, c.message);
  }
}

TEST(CapabilityRows, MutationWritesTheIdentityUnderThePrefix) {
  const BranchId branch = new_branch_record("x", 1).storage_branch_id;
  // Whether a value is passed decides the kind: bytes give a Put, `nullopt` gives a Delete. The
  // identity passed in is the part of the key after the prefix, the same bytes that decoding
  // returns.
  const RowMutation put = capability_row_mutation(BranchCapability::Json, branch, "s", storage::bytes_of("doc"),
                                                  storage::Bytes{9});
  EXPECT_EQ(put.kind, RowMutation::Kind::Put);
  EXPECT_EQ(put.row, (StorageRowKey{build_row_key(RowFamily::JsonDocument, "s", "doc"), branch,
                                    EngineStorageSpace::JsonDocumentRows}));
  const RowMutation del = capability_row_mutation(BranchCapability::Vector, branch, "s", storage::bytes_of("v"),
                                                  std::nullopt);
  EXPECT_EQ(del.kind, RowMutation::Kind::Delete);
  // A deletion still has to name the storage space of its capability, or it would address a
  // different row.
  EXPECT_EQ(del.row.space, EngineStorageSpace::VectorRows);
}

TEST(StoredValueViews, DocumentValueAsSortedCompactText) {
  // The members are deliberately out of order, so the expected text shows two things: only `value`
  // is returned, and its keys are sorted, "a" before "b".
  auto text = json_document_value_text(stored_record(
      "{\"value\":{\"b\":[1,2.5],\"a\":\"x\"},\"updated_at_micros\":3,\"id\":\"d\",\"document_version\":1}"));
  ASSERT_OK(text);
  EXPECT_EQ(storage::text_of(*text), "{\"a\":\"x\",\"b\":[1,2.5]}");
  // A record may also be an array, with the value as its fourth element. A stored null comes back
  // as the four characters `null`, not as a missing result.
  auto array_form = json_document_value_text(stored_record("[\"d\",1,3,null]"));
  ASSERT_OK(array_form);
  EXPECT_EQ(storage::text_of(*array_form), "null");

  // The body `{}` would also lack its fields, yet the error is about the version, so the format
  // byte is judged first.
  EXPECT_ENGINE_ERROR(json_document_value_text(storage::Bytes{0x02, '{', '}'}), "data_loss.engine.json_document",
                      "stored JSON document has an unknown format version");
  auto missing = json_document_value_text(stored_record("{\"id\":\"d\"}"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "data_loss.engine.json_document");
  // Just the start of the message is compared, which leaves open which of the absent fields is
  // named.
  EXPECT_TRUE(missing.error().message().starts_with("stored JSON document cannot be decoded: missing field"));
}

TEST(StoredValueViews, VectorMergeContentKeepsEmbeddingAndMetadataOnly) {
  // Embedding numbers pass through 32-bit floats. 0.5 is exact, 0.1 becomes 0.10000000149011612
  // when widened again, and 1e39 lies above the float maximum of about 3.4e38, so it is written as
  // null.
  auto first = vector_record_merge_content(stored_record(
      "{\"collection\":\"c\",\"key\":\"a\",\"vector_revision\":1,\"embedding\":[0.5,0.1,1e39],\"metadata\":null}"));
  ASSERT_OK(first);
  EXPECT_EQ(storage::text_of(*first), "{\"embedding\":[0.5,0.10000000149011612,null],\"metadata\":null}");
  // Collection, key and revision all differ from the first record and none shows up in the result,
  // so records that differ only there have equal merge content. Metadata keys are sorted as well.
  auto second = vector_record_merge_content(stored_record(
      "{\"collection\":\"other\",\"key\":\"b\",\"vector_revision\":9,\"embedding\":[0.5],\"metadata\":{\"z\":1,\"a\":2}}"));
  ASSERT_OK(second);
  EXPECT_EQ(storage::text_of(*second), "{\"embedding\":[0.5],\"metadata\":{\"a\":2,\"z\":1}}");
  // Empty input has no format byte at all and is reported like an unknown version.
  EXPECT_ENGINE_ERROR(vector_record_merge_content(storage::Bytes{}), "data_loss.engine.vector_record",
                      "stored vector record has an unknown format version");
}

TEST(StoredValueViews, GraphMetadataDeletingFlag) {
  auto deleting = graph_metadata_deleting(stored_record("{\"graph\":\"g\",\"created\":null,\"counts\":null,\"deleting\":true}"));
  ASSERT_OK(deleting);
  EXPECT_TRUE(*deleting);
  // A record without the flag counts as not deleting; its absence is no error.
  auto absent = graph_metadata_deleting(stored_record("{\"graph\":\"g\",\"counts\":{\"nodes\":1,\"edges\":0}}"));
  ASSERT_OK(absent);
  EXPECT_FALSE(*absent);
  // The flag alone is not enough: without the other members the record fails to decode, and no
  // answer is given.
  auto broken = graph_metadata_deleting(stored_record("{\"deleting\":true}"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code(), "data_loss.engine.graph_metadata");
}

}  // namespace
}  // namespace velmor::engine
