// Readers of the import and export commands.

#include <gtest/gtest.h>

#include "executor/command/records/arrow_commands.h"
#include "readers_test_support.h"

namespace velmor::executor {
namespace {

using namespace testing;

// Checks how the import and export readers turn named or positional JSON arguments into commands,
// and which message they give on bad input. Both commands mix optional and required fields, so the
// main concern is which absent field is reported and at what position. The format is optional on
// import but required on export, so null is accepted by one and refused by the other. Enumerated
// values may be a plain word or a map with that word as its only key.
TEST(ArrowReaders, ImportFormatIsOptionalAndTargetRequired) {
  auto imp = read_ok<cmd::ArrowImport>(CommandKind::ArrowImport, R"({"file_path": "a.parquet", "target": "kv"})");
  EXPECT_EQ(imp.file_path, "a.parquet");
  EXPECT_EQ(imp.target, ArrowImportTarget::Kv);
  // All seven optional fields are tested in one expression, so a failure here does not tell which
  // of them was set.
  EXPECT_FALSE(imp.format || imp.branch || imp.space || imp.key_column || imp.value_column || imp.collection || imp.graph);
  // The map form of a variant is accepted with null as its content, and a null format counts as
  // left out.
  EXPECT_EQ(read_ok<cmd::ArrowImport>(CommandKind::ArrowImport, R"({"file_path": "f", "target": {"graph": null}, "format": null})")
                .target,
            ArrowImportTarget::Graph);
  // Positions 0, 1 and 3 are optional and filled with null so that the file path and target land
  // on 2 and 4. The four fields after the target may simply be left off.
  auto arr = read_ok<cmd::ArrowImport>(CommandKind::ArrowImport, R"([null, null, "f", null, "event"])");
  EXPECT_EQ(arr.target, ArrowImportTarget::Event);
  EXPECT_FALSE(arr.format);
  auto full = read_ok<cmd::ArrowImport>(CommandKind::ArrowImport,
                                        R"(["b", "s", "f.csv", "csv", "vector", "k", "v", "c", "g"])");
  EXPECT_EQ(full.format, ArrowFormat::Csv);
  EXPECT_EQ(full.collection, "c");
  EXPECT_EQ(full.graph, "g");
  // For [] the reader passes over the optional branch and space and stops at the file path,
  // position 2, so it reports length 2 for an empty array. With four elements the target at
  // position 4 is missing, hence 4. In objects the file path is reported before the target, even
  // when both are missing.
  expect_refusals({
      {CommandKind::ArrowImport, R"({"file_path": "f"})", "missing field `target`"},
      {CommandKind::ArrowImport, R"({"format": "csv"})", "missing field `file_path`"},
      {CommandKind::ArrowImport, R"({"file_path": "f", "target": "KV"})",
       "unknown variant `KV`, expected one of `kv`, `json`, `vector`, `graph`, `event`"},
      {CommandKind::ArrowImport, R"({"file_path": null, "target": "kv"})", "invalid type: null, expected a string"},
      {CommandKind::ArrowImport, "[]", "invalid length 2, expected struct variant Command::ArrowImport with 9 elements"},
      {CommandKind::ArrowImport, "[null, null]", "invalid length 2, expected struct variant Command::ArrowImport with 9 elements"},
      {CommandKind::ArrowImport, R"([null, null, "f", "csv"])",
       "invalid length 4, expected struct variant Command::ArrowImport with 9 elements"},
      {CommandKind::ArrowImport, R"([null, null, "f", null, "kv", null, null, null, null, null])",
       "invalid length 10, expected 9 elements in sequence"},
      {CommandKind::ArrowImport, R"({"path": "f"})",
       "unknown field `path`, expected one of `branch`, `space`, `file_path`, `format`, `target`, `key_column`, "
       "`value_column`, `collection`, `graph`"},
  });
}

TEST(ArrowReaders, ExportNeedsPrimitiveFormatAndPath) {
  // A limit of 0 and an empty prefix are legal inputs and must arrive unchanged, not be turned
  // into an absent field.
  auto exp = read_ok<cmd::ArrowExport>(CommandKind::ArrowExport,
                                       R"({"primitive": "vector", "format": "jsonl", "path": "/o", "limit": 0, "prefix": ""})");
  EXPECT_EQ(exp.primitive, ArrowExportPrimitive::Vector);
  EXPECT_EQ(exp.format, ArrowFormat::Jsonl);
  EXPECT_EQ(exp.path, "/o");
  EXPECT_EQ(exp.limit, 0u);
  EXPECT_EQ(exp.prefix, "");
  // Five elements reach exactly to the path, the last required field; everything after it stays
  // unset.
  auto arr = read_ok<cmd::ArrowExport>(CommandKind::ArrowExport, R"([null, null, "vector", "csv", "/o"])");
  EXPECT_EQ(arr.format, ArrowFormat::Csv);
  EXPECT_FALSE(arr.prefix || arr.limit || arr.collection || arr.graph || arr.event_type);
  // Values are checked as they are read and missing fields only afterwards, so {"format": "json"}
  // complains about the variant and not about the absent primitive. A prefix has to be text, and a
  // list of byte values such as [97] is refused. Import and export list their variants in
  // different orders, so the two messages cannot share one text.
  expect_refusals({
      {CommandKind::ArrowExport, "{}", "missing field `primitive`"},
      {CommandKind::ArrowExport, R"({"primitive": "kv", "path": "p"})", "missing field `format`"},
      {CommandKind::ArrowExport, R"({"primitive": "kv", "format": "csv"})", "missing field `path`"},
      {CommandKind::ArrowExport, R"({"primitive": "kv", "format": null, "path": "p"})",
       "invalid type: null, expected string or map"},
      {CommandKind::ArrowExport, R"({"format": "json"})", "unknown variant `json`, expected one of `parquet`, `csv`, `jsonl`"},
      {CommandKind::ArrowExport, R"({"primitive": "document"})",
       "unknown variant `document`, expected one of `kv`, `json`, `event`, `vector`, `graph`"},
      {CommandKind::ArrowExport, R"({"prefix": [97]})", "invalid type: sequence, expected a string"},
      {CommandKind::ArrowExport, R"({"limit": -5})", "invalid value: integer `-5`, expected u64"},
      {CommandKind::ArrowExport, R"([null, null, "vector"])",
       "invalid length 3, expected struct variant Command::ArrowExport with 10 elements"},
      {CommandKind::ArrowExport, R"([null, null, "vector", "csv"])",
       "invalid length 4, expected struct variant Command::ArrowExport with 10 elements"},
      {CommandKind::ArrowExport, R"([null, null, "kv", "csv", "p", null, null, null, null, null, null])",
       "invalid length 11, expected 10 elements in sequence"},
      {CommandKind::ArrowExport, R"({"file_path": "p"})",
       "unknown field `file_path`, expected one of `branch`, `space`, `primitive`, `format`, `path`, `prefix`, `limit`, "
       "`collection`, `graph`, `event_type`"},
  });
}

}  // namespace
}  // namespace velmor::executor
