// Command intake: the envelope forms, tag matching, and the exact failure
// texts with their positions.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "executor/command/command.h"
#include "executor/command/intake.h"
#include "executor/command/plain_intake.h"
#include "executor/command/records/event_commands.h"
#include "executor/command/records/graph_analytics_commands.h"
#include "executor/command/records/kv_commands.h"
#include "executor/command/records/system_commands.h"
#include "executor/command/records/vector_commands.h"

namespace velmor::executor {
namespace {

// Returns the refusal text, or a marker naming the tag when the text was accepted. An unexpected
// success then shows up as an ordinary string mismatch, and error() is not called on a reading
// that holds a value.
std::string failure(std::string_view text) {
  auto command = deserialize_command(text);
  if (command) return "<read as " + std::string(command_tag(command->kind)) + ">";
  return command.error();
}

// A command comes either as an object with a type member or as an array whose first element is the
// tag. Whitespace may stand before, inside and after the object.
TEST(CommandIntake, ObjectAndArrayForms) {
  const std::pair<const char*, CommandKind> cases[] = {
      {R"({"type":"ping"})", CommandKind::Ping},
      {" \n{ \"type\" : \"ping\" }\r\n\t ", CommandKind::Ping},
      {R"(["ping"])", CommandKind::Ping},
      {R"({"type":"describe"})", CommandKind::Describe},
      {R"({"typ\u0065":"ping"})", CommandKind::Ping},  // the key is matched after unescaping
  };
  for (const auto& [text, kind] : cases) {
    auto command = deserialize_command(text);
    // The streamed part is evaluated only when the assertion fails, which matters because error()
    // may be called only on a reading without a value. ASSERT also leaves the test here, so the
    // lines below do not dereference a refusal.
    ASSERT_TRUE(command.has_value()) << text << ": " << command.error();
    EXPECT_EQ(command->kind, kind) << text;
    // Even a command given as nothing but its tag must yield a body.
    EXPECT_NE(command->body, nullptr);
  }
}

// The tag stands between two fields here. The space read before it has to be kept until the kind
// is known, and must then reach the kv_list record together with the limit that follows.
TEST(CommandIntake, TagNeedNotComeFirstAndOtherEntriesReachTheReader) {
  auto list = deserialize_command(R"({"space":"s","type":"kv_list","limit":3})");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->kind, CommandKind::KvList);
  EXPECT_EQ(list->as<cmd::KvList>().space, "s");
  EXPECT_EQ(list->as<cmd::KvList>().limit, 3u);

  // In the array form the elements after the tag fill the fields by position, so main lands in
  // branch without being named.
  auto health = deserialize_command(R"(["health","main"])");
  ASSERT_TRUE(health.has_value()) << health.error();
  EXPECT_EQ(health->as<cmd::Health>().branch, "main");
}

// One refused text and the whole message expected for it. Both members point to string literals,
// which outlive the table.
struct Case {
  const char* text;
  const char* message;
};

TEST(CommandIntake, EnvelopeFailures) {
  // Columns count from 1, and an empty text is at column 0. A wrong scalar is reported at its last
  // character: in {"type":null} the value fills columns 9 to 12, so the column is 12. A nested
  // array or object is reported just before its opening bracket: in {"type":["ping"]} the bracket
  // is at 9 and the message says 8. Text after the command is reported at its first character, so
  // an x that follows a 15-character object and a space is at column 17.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"{ }", "missing field `type` at line 1 column 3"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"a":1})", "missing field `type` at line 1 column 7"},
      {R"({"type":"ping"} x)", "trailing characters at line 1 column 17"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum Command at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Command at line 1 column 1"},
      {" -5", "invalid type: integer `-5`, expected internally tagged enum Command at line 1 column 3"},
      {"1.5", "invalid type: floating point `1.5`, expected internally tagged enum Command at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Command at line 1 column 4"},
      {"null", "invalid type: null, expected internally tagged enum Command at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {R"({"type":"ping","type":"info"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"ping","type" :"info"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":false})", "invalid type: boolean `false`, expected variant identifier at line 1 column 13"},
      {R"({"type":["ping"]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"type": {}})", "invalid type: map, expected variant identifier at line 1 column 9"},
      {"[5]", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {"[[\"ping\"]]", "invalid type: sequence, expected variant identifier at line 1 column 1"},
      {R"({"type":})", "expected value at line 1 column 9"},
      {R"({"type":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"type")", "EOF while parsing an object at line 1 column 7"},
      {R"({"type" "ping"})", "expected `:` at line 1 column 9"},
      {R"({"type":"ping")", "EOF while parsing an object at line 1 column 14"},
      {R"({"type":"ping",})", "trailing comma at line 1 column 16"},
      {R"({"type":"ping" "a":1})", "expected `,` or `}` at line 1 column 16"},
      {"{1}", "key must be a string at line 1 column 2"},
      {R"({"type":"ping",1})", "key must be a string at line 1 column 16"},
      {R"(["ping",])", "trailing comma at line 1 column 9"},
      {R"(["ping")", "EOF while parsing a list at line 1 column 7"},
      {R"(["ping" 1])", "expected `,` or `]` at line 1 column 9"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"x", "expected value at line 1 column 1"},
      // Buffered values are read with the shared value parser and its texts.
      {R"({"type":"kv_get","n":1e400})", "number out of range at line 1 column 26"},
      {R"({"a":tru,"type":"ping"})", "expected ident at line 1 column 9"},
      // A bad tag stops the read before later members are looked at.
      {R"({"type":"nope","a":tru})",
       "unknown variant `nope`, expected one of `ping`, `info`, `health`, `metrics`, `storage`, `describe`, "
       "`config_get`, `ipc_status`, `ipc_stop`, `remote_get`, `hub_clone`, `hub_info`, `hub_list_datasets`, "
       "`hub_get_dataset`, `hub_list_refs`, `hub_list_yanked`, `configure_get_key`, `space_list`, "
       "`space_create`, `space_exists`, `space_delete`, `branch_list`, `branch_get`, `branch_diff`, "
       "`branch_create`, `branch_fork_current`, `branch_fork_at_version`, `branch_fork_at_timestamp`, "
       "`branch_delete`, `branch_merge`, `branch_preview`, `kv_put`, `kv_get`, `kv_delete`, `kv_list`, "
       "`kv_scan`, `kv_batch_put`, `kv_batch_get`, `kv_batch_delete`, `kv_batch_exists`, `kv_exists`, "
       "`kv_history`, `kv_count`, `kv_sample`, `json_set`, `json_get`, `json_delete`, `json_history`, "
       "`json_exists`, `json_batch_exists`, `json_batch_set`, `json_batch_get`, `json_batch_delete`, "
       "`json_list`, `json_scan`, `json_count`, `json_sample`, `json_create_index`, `json_drop_index`, "
       "`json_list_indexes`, `vector_create_collection`, `vector_delete_collection`, "
       "`vector_list_collections`, `vector_collection_stats`, `vector_set_embedding_model`, `vector_count`, "
       "`vector_sample`, `vector_upsert`, `vector_get`, `vector_history`, `vector_exists`, "
       "`vector_batch_exists`, `vector_list_keys`, `vector_scan`, `vector_update_metadata`, "
       "`vector_update_embedding`, `vector_delete`, `vector_delete_by_filter`, `vector_delete_all`, "
       "`vector_query`, `vector_index_query`, `vector_batch_upsert`, `vector_batch_get`, "
       "`vector_batch_delete`, `event_batch_append`, `event_append`, `event_get`, `event_exists`, "
       "`event_count`, `event_range`, `event_range_by_time`, `event_list_types`, `event_list`, "
       "`event_verify_chain`, `graph_create`, `graph_delete`, `graph_list`, `graph_get_meta`, "
       "`graph_add_node`, `graph_get_node`, `graph_remove_node`, `graph_list_nodes`, `graph_sample`, "
       "`graph_add_edge`, `graph_get_edge`, `graph_remove_edge`, `graph_neighbors`, "
       "`graph_bindings_for_entity`, `graph_batch_write`, `graph_define_object_type`, "
       "`graph_define_link_type`, `graph_delete_object_type`, `graph_delete_link_type`, "
       "`graph_freeze_ontology`, `graph_get_ontology`, `graph_ontology_summary`, `graph_nodes_by_type`, "
       "`graph_wcc`, `graph_lcc`, `graph_sssp`, `graph_pagerank`, `graph_cdlp`, `graph_bfs`, "
       "`graph_bulk_insert`, `graph_apply_delete_policy`, `arrow_import`, `arrow_export`, "
       "`inference_models_list`, `inference_models_local`, `inference_models_pull`, "
       "`inference_model_capability`, `inference_generate`, `inference_tokenize`, `inference_detokenize`, "
       "`inference_embed`, `inference_rank`, `inference_unload`, `inference_cache_status`, "
       "`inference_status` at line 1 column 14"},
  };
  // EXPECT lets the loop go on after a mismatch. The text is streamed because several entries
  // share a message, so the message alone would not tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.message) << "text: " << c.text;
}

// These tags miss a real one by case, by being a mere prefix, by a trailing space or by extra
// characters. The lookup may therefore not fold case, trim, or stop comparing at the shorter
// length.
TEST(CommandIntake, UnknownTagsAreMatchedExactly) {
  const std::string suffix_start = "`, expected one of `ping`, `info`, ";
  const std::string tail = "`inference_cache_status`, `inference_status`";
  const char* tags[] = {"Ping", "kv", "pin", "ping ", "kv_put_extra_long_tag_12345", "inference_model_capability_"};
  for (const char* tag : tags) {
    const std::string text = std::string(R"({"type":")") + tag + "\"}";
    const std::string message = failure(text);
    // Just the two ends of the list are checked here; the full list and its order are pinned by
    // the nope entry in EnvelopeFailures.
    EXPECT_TRUE(message.starts_with(std::string("unknown variant `") + tag + suffix_start)) << message;
    // The error sits on the tag's closing quote, the character before the final brace. For Ping
    // the text is 15 characters long, so the column is 14.
    EXPECT_TRUE(message.ends_with(tail + " at line 1 column " + std::to_string(text.size() - 1))) << message;
  }
  // Positions count lines.
  EXPECT_TRUE(failure("{\n\"type\": \"pong\"\n}").ends_with(" at line 2 column 14"));
}

// Walks the kinds as numbers from 0 up to kCommandKindCount, so the enumerators must be contiguous
// and the count must match them. A kind whose tag the lookup does not know, or whose tag is shared
// with another kind, fails here.
TEST(CommandIntake, EveryTagNamesItsKind) {
  for (std::size_t i = 0; i < kCommandKindCount; ++i) {
    const auto kind = static_cast<CommandKind>(i);
    auto found = visit_command_tag(command_tag(kind));
    ASSERT_TRUE(found.has_value()) << command_tag(kind);
    EXPECT_EQ(*found, kind);
  }
  // Called directly, the lookup gives its message without a position. The line and column seen in
  // the tests above are added on the way through deserialize_command.
  auto unknown = visit_command_tag("Ping");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().starts_with("unknown variant `Ping`, expected one of `ping`, `info`, `health`"));
  EXPECT_FALSE(unknown.error().contains(" at line "));
}

// The fields of a kind are checked before the text after the command is. The unknown field x is
// therefore reported even when trailing text follows, and a ping, which has nothing to refuse,
// gets as far as the trailing check.
TEST(CommandIntake, KindReaderMessagesCarryNoPositionAndComeBeforeTrailingText) {
  EXPECT_EQ(failure(R"({"type":"health","branch":"b","x":1})"), "unknown field `x`, expected `branch`");
  EXPECT_EQ(failure(R"({"type":"health","x":1} trailing)"), "unknown field `x`, expected `branch`");
  // The object takes 15 characters and two spaces follow, so the second object starts at column
  // 18.
  EXPECT_EQ(failure(R"({"type":"ping"}  {})"), "trailing characters at line 1 column 18");
}

// Builds balanced brackets, so 2 levels give [[]] with the innermost array empty. The count must
// be at least 1 to give a JSON value, and a negative one would become a huge length in the cast.
std::string nested_arrays(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

TEST(CommandIntake, NestingBudgetCountsTheCommandObject) {
  // The command object is level 1: a field may hold 126 nested arrays.
  const std::string head = R"({"type":"event_append","event_type":"e","payload":)";
  // With the command object as level 1, 126 arrays reach level 127, the deepest that is accepted.
  // One more array would be level 128.
  auto ok = deserialize_command(head + nested_arrays(126) + "}");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->kind, CommandKind::EventAppend);
  EXPECT_TRUE(ok->as<cmd::EventAppend>().payload.is_array());

  // The limit is met at the opening bracket of the 127th array. The column is therefore the length
  // of the head plus 127, and the closing brackets are not reached.
  EXPECT_EQ(failure(head + nested_arrays(127) + "}"),
            "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127));

  // The array form counts the same way.
  const std::string array_head = R"(["event_append",null,null,"e",)";
  // The two nulls fill the positions ahead of the event type. The outer array takes the level that
  // the object takes in the other form, so the same 126 arrays fit inside it.
  EXPECT_TRUE(deserialize_command(array_head + nested_arrays(126) + "]").has_value());
  EXPECT_EQ(failure(array_head + nested_arrays(127) + "]"),
            "recursion limit exceeded at line 1 column " + std::to_string(array_head.size() + 127));
}

}  // namespace
}  // namespace velmor::executor

namespace velmor::executor {
namespace {

// Quotes mark a present value. An empty string prints as a pair of quotes and an absent one as a
// bare hyphen, so the two stay apart, and so does a string that itself holds a hyphen.
std::string optional_text(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "-"; }

// Copies by range and not as a C string, so a zero byte does not cut the text short.
std::string bytes_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// What a reading came to: the record of a single-key kv command field by
// field, the kind of any other, or the refusal.
std::string outcome_of(const std::expected<Command, std::string>& command) {
  // The full message is kept, so two readings refused for different reasons do not compare equal.
  // The prefix keeps a refusal apart from a reading that succeeded.
  if (!command) return "refused: " + command.error();
  std::string out(command_tag(command->kind));
  // Generic because the four single-key records are separate types that share the member names
  // branch, space and key. It appends to out, so the tag has to be written before it is called.
  const auto scope = [&](const auto& r) {
    out += " branch=" + optional_text(r.branch) + " space=" + optional_text(r.space) + " key=" + bytes_text(r.key);
  };
  switch (command->kind) {
    case CommandKind::KvPut:
      scope(command->as<cmd::KvPut>());
      out += " value=" + bytes_text(command->as<cmd::KvPut>().value);
      break;
    case CommandKind::KvGet: {
      const auto& get = command->as<cmd::KvGet>();
      scope(get);
      // Both optional numbers are printed, with a hyphen for an absent one, so a value of 0 is not
      // mistaken for none. The two labels also expose a number that landed in the wrong field.
      out += " as_of=" + (get.as_of ? std::to_string(*get.as_of) : "-");
      out += " as_of_time=" + (get.as_of_time ? std::to_string(*get.as_of_time) : "-");
      break;
    }
    case CommandKind::KvDelete: scope(command->as<cmd::KvDelete>()); break;
    case CommandKind::KvExists: scope(command->as<cmd::KvExists>()); break;
    // A batch is spelled out entry by entry in its stored order, so a lost, repeated or reordered
    // entry changes the text. An entry with an empty vector still prints its key.
    case CommandKind::VectorBatchUpsert: {
      const auto& batch = command->as<cmd::VectorBatchUpsert>();
      out += " branch=" + optional_text(batch.branch) + " space=" + optional_text(batch.space) +
             " collection=" + batch.collection;
      for (const auto& entry : batch.entries) {
        out += " {key=" + entry.key + " vector=";
        // Bit patterns: -0.0 and 0.0 differ, as do neighbouring doubles.
        for (double v : entry.vector) out += std::to_string(std::bit_cast<std::uint64_t>(v)) + ",";
        // Metadata is noted as present or absent; its content does not enter the comparison.
        out += entry.metadata ? " metadata}" : "}";
      }
      break;
    }
    // Nodes are printed before edges whatever their order in the text. An empty list and a list
    // that was not given both print nothing, so they compare as equal.
    case CommandKind::GraphBulkInsert: {
      const auto& bulk = command->as<cmd::GraphBulkInsert>();
      out += " branch=" + optional_text(bulk.branch) + " space=" + optional_text(bulk.space) + " graph=" + bulk.graph +
             " chunk=" + (bulk.chunk_size ? std::to_string(*bulk.chunk_size) : "-");
      for (const auto& node : bulk.nodes) {
        // Properties and the binding are marked by presence alone, while the object type is
        // compared in full.
        out += " {node=" + node.node_id + (node.properties ? " properties" : "") + (node.binding ? " binding" : "") +
               " type=" + optional_text(node.object_type) + "}";
      }
      for (const auto& edge : bulk.edges) {
        // The weight is printed as a bit pattern, like the vector numbers, so -0.0 and 0.0 differ.
        // A weight of 0.0 prints as 0 and a missing one as a hyphen.
        out += " {" + edge.src + " " + edge.edge_type + " " + edge.dst + " weight=" +
               (edge.weight ? std::to_string(std::bit_cast<std::uint64_t>(*edge.weight)) : "-") +
               (edge.properties ? " properties}" : "}");
      }
      break;
    }
    // Other kinds add nothing to their tag, so two readings of such a kind compare equal whatever
    // their fields hold. A table with texts of a further kind needs its own case here before its
    // fields are compared.
    default: break;
  }
  return out;
}

// The short road for plain texts must come to exactly what the ordinary
// reader comes to, for the texts it takes and for those it hands back.
TEST(CommandIntake, PlainTextsReadAsTheOrdinaryReaderReadsThem) {
  const char* const texts[] = {
      R"({"type":"kv_put","key":"a2V5","value":"dmFsdWU="})",
      " {\t\"type\" :\"kv_put\" ,\n\"value\": \"dmFsdWU=\" ,\"key\":\"a2V5\",\"branch\":\"b\",\"space\":\"s\"}\r\n",
      R"({"type":"kv_get","key":"a2V5"})",
      "{\"type\":\"kv_get\",\"key\":\"a2V5\",\"space\":\"caf\xc3\xa9\"}",
      R"({"type":"kv_delete","key":"a2V5"})",
      R"({"type":"kv_exists","key":"a2V5","branch":"main"})",
      // Empty names and keys are the handler's to refuse.
      R"({"type":"kv_get","key":"","branch":""})",
      // Handed back: escapes, other member orders, numbers, null, arrays.
      R"({"type":"kv_get","key":"a2V5","space":"caf\u00e9"})",
      R"({"type":"kv_put","key":"a\/8=","value":"dg=="})",
      R"({"key":"a2V5","type":"kv_get"})",
      R"({"type":"kv_get","key":"a2V5","as_of":7})",
      R"({"type":"kv_get","key":"a2V5","branch":null})",
      R"({"type":"kv_put","key":[1,2],"value":"dg=="})",
      R"(["kv_get",null,null,"a2V5"])",
      R"({"type":"ping"})",
      // Refusals, each with the ordinary reader's message.
      R"({"type":"kv_put","key":"a2V5"})",
      R"({"type":"kv_put","key":"a2V5","value":"dg==","key":"a2V5"})",
      R"({"type":"kv_put","key":"a2V5","value":"dg==","extra":"x"})",
      R"({"type":"kv_put","key":"a2V","value":"dg=="})",
      R"({"type":"kv_put","key":"a2V5","value":"dg=="} x)",
      R"({"type":"kv_put","key":"a2V5","value":"dg==",})",
      R"({"type":"kv_put","key":"a2V5","value":"dg==")",
      "{\"type\":\"kv_get\",\"key\":\"a2\x01V5\"}",
      R"({"type":"kv_gets","key":"a2V5"})",
      R"({"type":"kv_get","type":"kv_get","key":"a2V5"})",
      // Members a kind does not take, given twice or missing, texts cut
      // short, and byte fields that are not canonical base64.
      R"({"type":"kv_get","key":"a2V5","value":"dg=="})",
      R"({"type":"kv_delete","key":"a2V5","value":"dg=="})",
      R"({"type":"kv_exists","space":"s","key":"a2V5","space":"t"})",
      R"({"type":"kv_put","branch":"b","key":"a2V5","value":"dg==","branch":"b"})",
      R"({"type":"kv_put","value":"dg=="})",
      R"({"type":"kv_delete"})",
      R"({"type":"kv_put","key":"a2V5","value":"dg=",})",
      R"({"type":"kv_put","key":"a2V5","value":"dh=="})",
      R"({"type":"kv_put","key":"a2V5","value":"d*=="})",
      R"({"type":"kv_get","key":"a2V5)",
      R"({"type":"kv_get","key")",
      R"({"type":"kv_get",)",
      R"({"type":"kv_put")",
      R"({"type":"KV_PUT","key":"a2V5","value":"dg=="})",
      R"({"type":"kv_put","Key":"a2V5","value":"dg=="})",
      R"({"type":"kv_put","keys":"a2V5","value":"dg=="})",
      R"({"type" "kv_put","key":"a2V5","value":"dg=="})",
      R"({"type":"kv_put" "key":"a2V5","value":"dg=="})",
      R"({"type":"kv_put","key":"a2V5","value":"dg=="}})",
      "{\"type\":\"kv_put\",\"key\":\"a2V5\",\"value\":\"dg==\t\"}",
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    // This is the combined entry point, which may use the short road or fall back to the ordinary
    // reader. The reference on the next line is deserialize_command on the same text.
    const CommandReading reading = read_command_text(texts[i]);
    // Comparing whole outcome texts covers values and refusal messages together, so falling back
    // must not alter a message or shift its position.
    EXPECT_EQ(outcome_of(reading.command), outcome_of(deserialize_command(texts[i]))) << texts[i];
    // The first seven are the plain shapes the road takes itself, and the
    // lane that keeps the record in place takes the same ones as the same kind.
    const auto plain = read_plain_command(texts[i]);
    // The comparison above would still pass if the short road took nothing, since the ordinary
    // reader would then answer for both sides. This check fixes which texts it has to take.
    EXPECT_EQ(plain.has_value(), i < 7) << i << " " << texts[i];
    const auto point = read_point_command(texts[i]);
    // This has to be an ASSERT: if the point reading held a value and the plain one did not, the
    // kind check below would dereference an empty result.
    ASSERT_EQ(point.has_value(), plain.has_value()) << texts[i];
    if (point) {
      EXPECT_EQ(point->kind(), plain->kind) << texts[i];
    }
  }
}

// Batch upserts whose entries hold only a key and a vector are read without
// the buffered tree; what they come to must not change.
TEST(CommandIntake, PlainVectorBatchesReadAsTheOrdinaryReaderReadsThem) {
  const char* const texts[] = {
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[0.5,-1.25e-3,3]}]})",
      " {\"type\":\"vector_batch_upsert\" , \"entries\" : [ { \"vector\" : [ 1 , -0.0 ,\n-0, 1E4 ] ,"
      " \"key\" : \"k\u00e9\" } , {\"key\":\"b\",\"vector\":[]} ] , \"collection\":\"c\",\"branch\":\"b\","
      "\"space\":\"s\" }\n",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[]})",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[18446744073709551615,-9223372036854775808,0.30000000000000004,1e-400]}]})",
      // Numbers as JSON writers give embeddings, and the edges of the one-pass
      // number road: 16 and 17 digits, leading zeros, exact and halfway
      // mantissas, exponents near and past its limits, more digits than fit.
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[0.3455841839313507,-1.3031572103500366,0.0012345678901234567,-0.000001,9007199254740993e0,4503599627370496.5,1.000000000000000111,-9007199254740995e-27,7E+22,1e23,1.5e-45,3.4028235677973366e38,0.123456789012345678901234,12345678901234567890.5,1e-99999]}]})",
      // Numbers the one-pass road leaves to the value reader at the start,
      // in the middle and at the end of a list, with space around commas.
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[1e-99999 , 0.3455841839313507,-1.3031572103500366 ,12345678901234567890.5, 0.0012345678901234567 , 0.75,1e-400 ]},{"key":"b","vector":[ 0.5 ]}]})",
      // Handed back: metadata, escapes, wide integers, other values, other orders.
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[1],"metadata":{"x":1}}]})",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a\/b","vector":[1]}]})",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[18446744073709551616]}]})",
      R"({"collection":"c","type":"vector_batch_upsert","entries":[{"key":"a","vector":[1]}]})",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[1],"other":2}]})",
      // Refusals, each with the ordinary reader's message.
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[1,"x"]}]})",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[1,]}]})",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[0.3455841839313507 -1.3031572103500366, 0.5, 0.25, 0.125]}]})",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[0.3455841839313507,,-1.3031572103500366, 0.5, 0.25]}]})",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[0.3455841839313507, 1e999, 0.5, 0.25, 0.125, 0.0625]}]})",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[01]}]})",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[1.]}]})",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[1e999]}]})",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[null]}]})",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a"}]})",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","key":"b","vector":[1]}]})",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[1],"vector":[2]}]})",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":7,"vector":[1]}]})",
      R"({"type":"vector_batch_upsert","entries":[{"key":"a","vector":[1]}]})",
      R"({"type":"vector_batch_upsert","collection":"c"})",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[1]}],"entries":[]})",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[1]}]} 5)",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[1]},]})",
      R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[1])",
      R"({"type":"vector_batch_upsert","collection":"c","entries":{"key":"a","vector":[1]}})",
  };
  // Several numbers probe rounding. 9007199254740993 is 2 to the 53rd plus 1, halfway between two
  // doubles, where rounding to even gives 9007199254740992; 4503599627370496.5 is also a halfway
  // case. 1e-400 is too small for a double and is still taken, while 1e999 is too large and stands
  // among the refusals. The outcome compares bit patterns, so an error in the last bit fails.
  for (const char* text : texts) {
    const CommandReading reading = read_command_text(text);
    EXPECT_EQ(outcome_of(reading.command), outcome_of(deserialize_command(text))) << text;
  }
  // The first six are taken by the short road, the rest are not.
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    // The integer limit shows here: 18446744073709551615, the largest unsigned 64-bit value, is
    // taken by the short road, while 18446744073709551616 is left to the ordinary reader. Moving
    // an entry across index 6 breaks this check even if both readings agree.
    EXPECT_EQ(read_plain_command(texts[i]).has_value(), i < 6) << i << " " << texts[i];
  }
}

// Bulk loads of plain nodes and edges are read without the buffered tree;
// what they come to, taken or handed back, must not change.
TEST(CommandIntake, PlainGraphBulkInsertsReadAsTheOrdinaryReaderReadsThem) {
  // As above, the first six entries are the plain ones, and the third spans three rows. After type
  // the members may come in varying order, with graph near the end or edges before nodes, but a
  // text with graph ahead of type is handed back. Neither list is required, as the sixth entry has
  // neither.
  const char* const texts[] = {
      R"({"type":"graph_bulk_insert","graph":"g","chunk_size":800,"nodes":[{"node_id":"a"},{"node_id":"b"}]})",
      R"({"type":"graph_bulk_insert","graph":"g","edges":[{"src":"a","edge_type":"t","dst":"b","weight":0.3455841839313507},{"dst":"a","src":"b","edge_type":"t"}]})",
      " {\"type\":\"graph_bulk_insert\" , \"branch\":\"b\",\"space\":\"s\", \"edges\" : [ { \"weight\" : -0.0 ,"
      " \"src\" : \"caf\xc3\xa9\", \"edge_type\":\"t\",\"dst\":\"x\" } ] , \"nodes\": [ ], \"graph\":\"g\" ,"
      " \"chunk_size\" : 0 }\n",
      R"({"type":"graph_bulk_insert","graph":"g","chunk_size":12,"edges":[{"src":"a","edge_type":"t","dst":"b","weight":1e-400}]})",
      R"({"type":"graph_bulk_insert","graph":"g","edges":[{"src":"a","edge_type":"t","dst":"b","weight":12345678901234567890.5},{"src":"a","edge_type":"t","dst":"c","weight":7}]})",
      R"({"type":"graph_bulk_insert","graph":"g","chunk_size":9999999999999999999})",
      // Handed back: other members, null, escapes, wide or unusual numbers, other orders.
      R"({"type":"graph_bulk_insert","graph":"g","nodes":[{"node_id":"a","object_type":"T"}]})",
      R"({"type":"graph_bulk_insert","graph":"g","nodes":[{"node_id":"a","properties":{"x":1}}]})",
      R"({"type":"graph_bulk_insert","graph":"g","edges":[{"src":"a","edge_type":"t","dst":"b","properties":null}]})",
      R"({"type":"graph_bulk_insert","graph":"g","edges":[{"src":"a","edge_type":"t","dst":"b","weight":null}]})",
      R"({"type":"graph_bulk_insert","graph":"g","edges":[{"src":"a\/b","edge_type":"t","dst":"b"}]})",
      R"({"type":"graph_bulk_insert","graph":"g","edges":[{"src":"a","edge_type":"t","dst":"b","weight":18446744073709551616}]})",
      R"({"type":"graph_bulk_insert","graph":"g","chunk_size":18446744073709551615})",
      R"({"type":"graph_bulk_insert","graph":"g","chunk_size":18446744073709551616})",
      R"({"type":"graph_bulk_insert","graph":"g","chunk_size":1.0})",
      R"({"type":"graph_bulk_insert","graph":"g","chunk_size":null})",
      R"({"graph":"g","type":"graph_bulk_insert","nodes":[]})",
      // Refusals, each with the ordinary reader's message.
      R"({"type":"graph_bulk_insert","graph":"g","chunk_size":-1})",
      R"({"type":"graph_bulk_insert","graph":"g","chunk_size":08})",
      R"({"type":"graph_bulk_insert","graph":"g","edges":[{"src":"a","edge_type":"t"}]})",
      R"({"type":"graph_bulk_insert","graph":"g","edges":[{"src":"a","edge_type":"t","dst":"b","src":"c"}]})",
      R"({"type":"graph_bulk_insert","graph":"g","edges":[{"src":"a","edge_type":"t","dst":"b","weight":1,"weight":2}]})",
      R"({"type":"graph_bulk_insert","graph":"g","edges":[{"src":"a","edge_type":"t","dst":"b","weight":"1"}]})",
      R"({"type":"graph_bulk_insert","graph":"g","edges":[{"src":"a","edge_type":"t","dst":"b","weight":1e999}]})",
      R"({"type":"graph_bulk_insert","graph":"g","edges":[{"src":"a","edge_type":"t","dst":"b","weight":1.}]})",
      R"({"type":"graph_bulk_insert","graph":"g","edges":[{"src":"a","edge_type":"t","dst":"b","other":1}]})",
      R"({"type":"graph_bulk_insert","graph":"g","nodes":[{"node_id":"a","node_id":"b"}]})",
      R"({"type":"graph_bulk_insert","graph":"g","nodes":[{"node_id":7}]})",
      R"({"type":"graph_bulk_insert","graph":"g","nodes":[{}]})",
      R"({"type":"graph_bulk_insert","graph":"g","nodes":[{"node_id":"a"},]})",
      R"({"type":"graph_bulk_insert","graph":"g","nodes":{"node_id":"a"}})",
      R"({"type":"graph_bulk_insert","graph":"g","nodes":[],"nodes":[]})",
      R"({"type":"graph_bulk_insert","graph":"g","graph":"h"})",
      R"({"type":"graph_bulk_insert","nodes":[{"node_id":"a"}]})",
      R"({"type":"graph_bulk_insert","graph":"g","nodes":[{"node_id":"a"}]} 5)",
      R"({"type":"graph_bulk_insert","graph":"g","edges":[{"src":"a","edge_type":"t","dst":"b"})",
  };
  // Repeated members are tried both in the command and inside a single node or edge. The first
  // entry has node_id once in each of two nodes and must pass, so a record of members already seen
  // has to start afresh for every element.
  for (const char* text : texts) {
    const CommandReading reading = read_command_text(text);
    EXPECT_EQ(outcome_of(reading.command), outcome_of(deserialize_command(text))) << text;
  }
  // The first six are taken by the short road, the rest are not.
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    // A chunk_size of 9999999999999999999, with 19 digits, is taken. 18446744073709551615, with 20
    // digits, is handed back although it fits in 64 unsigned bits. Handing back is harmless to the
    // result, because the ordinary reader then decides.
    EXPECT_EQ(read_plain_command(texts[i]).has_value(), i < 6) << i << " " << texts[i];
  }
}

TEST(CommandIntake, NumberScanIsAskedForWhereItCanChangeTheOutcome) {
  // The flag turns true one step past either end of the 64-bit range: 18446744073709551616 above
  // and -9223372036854775809 below. A kv_get without its key sets it too, although the text holds
  // no number, because being refused is enough. The vector batches show that the rule reaches
  // integers nested in lists, and that a fraction such as 0.5 does not trigger it.
  const std::pair<const char*, bool> cases[] = {
      {R"({"type":"kv_put","key":"a2V5","value":"dg=="})", false},
      {R"({"type":"kv_get","key":"a2V5","as_of":18446744073709551615})", false},
      {R"({"type":"kv_get","key":"a2V5","as_of":18446744073709551616})", true},
      {R"({"type":"ping","n":-9223372036854775809})", true},
      // A refused text may hold a number the reader never reached.
      {R"({"type":"kv_get","key":"a2V5","as_of":1} 99999999999999999999)", true},
      {R"({"type":"kv_get"})", true},
      {R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[1,-2,0.5]}]})", false},
      {R"({"type":"vector_batch_upsert","collection":"c","entries":[{"key":"a","vector":[1,-18446744073709551616]}]})",
       true},
  };
  // A mismatch here is just true against false, so the text is streamed to tell which entry it
  // came from.
  for (const auto& [text, scan] : cases) EXPECT_EQ(read_command_text(text).needs_number_scan, scan) << text;
}

}  // namespace
}  // namespace velmor::executor
