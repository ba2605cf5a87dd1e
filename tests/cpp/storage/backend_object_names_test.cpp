/*
 * Pins the text rules for object names: which raw strings are valid, what the builders produce
 * from components, and what the parsers and classifiers accept back. The builder and parser cases
 * mirror each other, so a change to padding, digit case or component count has to be made on both
 * sides. Exact messages are compared in many places, which also fixes which of several broken
 * rules gets reported.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "storage/names/object_layout.h"
#include "storage/names/object_name.h"

namespace velmor::storage {
namespace {

// Both flags are on for complete names: empty text and a trailing slash are then refused. No value
// means the text broke no rule.
std::optional<ObjectNameViolation::Kind> name_violation(const std::string& text) {
  auto v = validate_object_name_text(text, true, true);
  if (!v) return std::nullopt;
  return v->kind();
}

// With both flags off the same validator accepts empty text and one closing slash, while the
// remaining rules still apply.
std::optional<ObjectNameViolation::Kind> prefix_violation(const std::string& text) {
  auto v = validate_object_name_text(text, false, false);
  if (!v) return std::nullopt;
  return v->kind();
}

using V = ObjectNameViolation::Kind;

TEST(ObjectNameRules, FirstBrokenRuleIsReported) {
  // Several entries break more than one rule to fix the order. "/" is absolute before it is a
  // trailing slash, and "a/" is a trailing slash before it is an empty component. The length limit
  // is inclusive: 1024 passes, 1025 does not.
  const std::vector<std::pair<std::string, std::optional<V>>> names = {
      {"", V::Empty},
      {std::string(1024, 'a'), std::nullopt},
      {std::string(1025, 'a'), V::TooLong},
      {"/" + std::string(1100, ' '), V::TooLong},  // length before the leading slash and bad bytes
      {"/", V::Absolute},
      {"/a", V::Absolute},
      {"a/", V::TrailingSlash},
      {"a b", V::InvalidByte},
      {"a//b", V::EmptyComponent},
      {"a/./b", V::TraversalComponent},
      {"a/../b", V::TraversalComponent},
      {"a/..", V::TraversalComponent},
      {"..", V::TraversalComponent},
      {"quarantine/x", std::nullopt},
      {"tables/A-b_c.d/l0001/t", std::nullopt},
  };
  for (const auto& [text, expected] : names) EXPECT_EQ(name_violation(text), expected) << text;

  EXPECT_EQ(prefix_violation(""), std::nullopt);
  EXPECT_EQ(prefix_violation("a/"), std::nullopt);
  EXPECT_EQ(prefix_violation("a//b"), V::EmptyComponent);
  // A prefix may end in one slash, but the second leaves an empty component behind, so allowing
  // the ending does not allow this.
  EXPECT_EQ(prefix_violation("a//"), V::EmptyComponent);

  auto bad = validate_object_name_text("a b", true, true);
  EXPECT_EQ(bad->message(), "object name contains invalid byte 0x20");
  auto long_name = validate_object_name_text(std::string(1025, 'a'), true, true);
  EXPECT_EQ(long_name->actual(), 1025u);
  EXPECT_EQ(long_name->max(), 1024u);
}

TEST(ObjectNameBuilders, ComponentsAreCheckedWithTheirRole) {
  // Joined blindly these would give "tables//manifest", so the empty part has to be caught.
  const std::array<std::string_view, 3> empty_middle = {"tables", "", "manifest"};
  auto joined = object_name_from_components(empty_middle);
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().message(), "object-name component is empty");

  // A slash inside a branch would add a component: "tables/a/b/manifest" could no longer be parsed
  // back to the branch it came from.
  auto slash = table_manifest_object_name("a/b");
  ASSERT_FALSE(slash.has_value());
  EXPECT_EQ(slash.error().message(), "branch component must not contain '/'");

  // The component's role is put before the general rule's message, so the caller learns which
  // argument was wrong.
  auto traversal = table_data_object_name("b", 0, "..");
  ASSERT_FALSE(traversal.has_value());
  EXPECT_EQ(traversal.error().message(), "table component is invalid: object name contains a traversal component");

  EXPECT_EQ(table_data_object_name("b", 9999, "t")->text(), "tables/b/l9999/t");
  // Levels are padded decimal, not hex: 127 becomes l0127. Four digits are all the form has room
  // for, which is why 10000 below is refused.
  EXPECT_EQ(table_data_object_name("b", 127, "t")->text(), "tables/b/l0127/t");
  auto level = table_data_object_name("b", 10000, "t");
  ASSERT_FALSE(level.has_value());
  EXPECT_EQ(level.error().message(), "table level 10000 exceeds maximum 9999");

  // The classifier reads "quarantine/b/manifest" as the branch's inventory, so an object stored
  // under that id would be mistaken for it.
  auto reserved = quarantine_object_name("b", "manifest");
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().message(),
            "invalid quarantine object shape: quarantine object id is reserved for inventory manifest");

  // Ids are sixteen lowercase hex digits, so 255 ends in ff and 42 in 2a. The fixed width makes
  // the sorted order of names match the numeric order of ids.
  EXPECT_EQ(wal_segment_object_name(255)->text(), "wal/00000000000000ff");
  EXPECT_EQ(meta_wal_segment_object_name(1)->text(), "meta/wal/0000000000000001");
  EXPECT_EQ(snapshot_object_name(42)->text(), "snapshots/000000000000002a");
  EXPECT_EQ(timeline_segment_object_name(1, 2)->text(), "timeline/0000000000000001/0000000000000002");
  EXPECT_EQ(quarantine_object_prefix("b")->text(), "quarantine/b/");
  EXPECT_EQ(family_prefix(ObjectFamily::Wal)->text(), "wal/");
  EXPECT_EQ(database_manifest_object_name().text(), "manifest/current");
  EXPECT_EQ(writer_lock_object_name().text(), "locks/writer");

  // A joined name longer than 1024 bytes is refused as a whole.
  auto too_long = table_data_object_name(std::string(600, 'b'), 0, std::string(600, 't'));
  ASSERT_FALSE(too_long.has_value());
  // The components are 600 bytes each and fit the limit alone, but with "tables/" and "/l0000/"
  // the name reaches 1214. The limit must be applied to the joined text.
  EXPECT_TRUE(too_long.error().is<ObjectNameError::InvalidObjectName>());
}

TEST(ObjectNameParsers, RefuseEverySpellingABuilderWouldNotProduce) {
  EXPECT_EQ(parse_wal_segment_object_name("wal/00000000000000ff")->value(), 255u);
  // Accepting uppercase would give one segment two names, and a lookup by the built name would
  // miss the other.
  EXPECT_FALSE(parse_wal_segment_object_name("wal/00000000000000FF").has_value());
  EXPECT_FALSE(parse_wal_segment_object_name("wal/ff").has_value());
  EXPECT_EQ(parse_wal_segment_object_name("wal/ff").error().message(), "invalid wal object shape: segment id");
  EXPECT_EQ(parse_wal_segment_object_name("wal/00000000000000ff/x").error().message(),
            "invalid wal object shape: WAL segment objects must have one segment id component");
  // Parsers have three outcomes. Text of another family is a success without a value, so a caller
  // can try the next parser, while text of this family with a bad shape is an error.
  EXPECT_FALSE(parse_wal_segment_object_name("walx/0000000000000001")->has_value());
  // The bare family word already belongs to the family, so this is a malformed name and not a
  // foreign one.
  EXPECT_EQ(parse_wal_segment_object_name("wal").error().message(),
            "invalid wal object shape: missing object role components");

  // The level entries fail for different reasons: too few digits, a capital letter, and a hex
  // digit in a decimal field.
  const std::vector<std::pair<std::string, std::string>> bad_tables = {
      {"tables/b/l12/t", "table level must use l0000 encoding"},
      {"tables/b/L0001/t", "table level must use l0000 encoding"},
      {"tables/b/l00a1/t", "table level must use l0000 encoding"},
      {"tables/b", "table objects must be a branch manifest or table data object"},
      {"tables/b/x", "table objects must be a branch manifest or table data object"},
      {"tables", "missing object role components"},
  };
  for (const auto& [text, reason] : bad_tables) {
    auto parsed = parse_table_object_name(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message(), "invalid tables object shape: " + reason) << text;
  }
  EXPECT_FALSE(parse_table_object_name("table/b/manifest")->has_value());
  auto data = parse_table_object_name("tables/b/l0003/t1");
  // Both layers need checking before use: the outer one for a bad shape, the inner one for another
  // family.
  ASSERT_TRUE(data.has_value() && data->has_value());
  EXPECT_EQ((*data)->kind, TableObjectRef::Kind::TableData);
  EXPECT_EQ((*data)->level, 3u);
  EXPECT_EQ((*data)->table, "t1");
  auto manifest = parse_table_object_name("tables/b/manifest");
  EXPECT_EQ((*manifest)->kind, TableObjectRef::Kind::BranchManifest);

  auto timeline = parse_timeline_segment_object_name("timeline/0000000000000001/0000000000000002");
  EXPECT_EQ(**timeline, (TimelineSegmentName{1, 2}));
  EXPECT_EQ(parse_snapshot_object_name("snapshots/000000000000002a")->value(), 42u);
}

// Unlike the parsers, classification reports no error. Names outside the family give no value, and
// misshapen ones inside it come back as Malformed with the parts that could be read, so they can
// still be listed by branch.
TEST(ObjectNameParsers, QuarantineClassification) {
  EXPECT_FALSE(classify_quarantine_object_name("tables/b/manifest").has_value());
  auto inventory = classify_quarantine_object_name("quarantine/b/manifest");
  EXPECT_EQ(inventory->kind, QuarantineObjectRef::Kind::InventoryManifest);
  EXPECT_EQ(inventory->branch, "b");
  auto object = classify_quarantine_object_name("quarantine/b/x");
  EXPECT_EQ(object->kind, QuarantineObjectRef::Kind::Object);
  EXPECT_EQ(object->object, "x");
  auto extra = classify_quarantine_object_name("quarantine/b/x/y");
  EXPECT_EQ(extra->kind, QuarantineObjectRef::Kind::Malformed);
  // The flag marks components beyond the object id. The short name below is malformed the other
  // way, with its object left unset.
  EXPECT_TRUE(extra->extra);
  auto short_name = classify_quarantine_object_name("quarantine/b");
  EXPECT_EQ(short_name->kind, QuarantineObjectRef::Kind::Malformed);
  EXPECT_EQ(short_name->branch, "b");
  EXPECT_FALSE(short_name->object.has_value());
}

// The text before the first slash is compared as a whole word, case included. A bare "meta"
// matches, while "tmp2" does not match merely because it starts with "tmp".
TEST(ObjectFamilies, FirstComponentMustMatchAWordExactly) {
  EXPECT_EQ(object_family_of("tmp/x"), ObjectFamily::Temporary);
  EXPECT_EQ(object_family_of("meta"), ObjectFamily::Meta);
  EXPECT_FALSE(object_family_of("Manifest/current").has_value());
  EXPECT_FALSE(object_family_of("tmp2/x").has_value());
}

}  // namespace
}  // namespace velmor::storage
