// Branch catalog rows: the record, the two name lists, the default branch and
// the pending record, byte for byte and read back, with their damage cases.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/codec/branch_catalog_codec.h"
#include "stored_bytes.h"

namespace velmor::engine {
namespace {

// These tests pin the stored byte form of the branch catalog rows by comparing encoder output with
// hand-built strings and then decoding it back. Damage cases start from a well-formed row, change
// or cut bytes at computed offsets, and check the exact error code and text. The rows share one
// frame: a family id, a zero byte and a version byte, followed by big-endian fields. The last
// tests leave the codec and check how a new record gets its identities and what a branch info
// takes from a record.
storage::Bytes bytes(const std::string& value) { return storage::Bytes(value.begin(), value.end()); }
std::string u64(std::uint64_t v) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  return out;
}

// Fills the fork parent and the merge parent so that a round trip runs through both optional
// blocks. Two absences stay in on purpose: deleted_at and the merged timestamp are empty, so their
// absent flags are covered as well. In the merge parent, 50 is the merged version and 48 the
// source merged version.
BranchRecord full_record() {
  BranchRecord record = new_forked_branch_record(
      "feature", 3, BranchParent{"default", BranchId{}, 1, 42, std::optional<std::uint64_t>(1700000000000000ULL)});
  record.created_at = 43;
  record.deleted_at = std::nullopt;
  record.state_revision = 7;
  record.merge_parent = MergeParent{"default", BranchId{}, 1, 50, std::nullopt, 48};
  return record;
}

TEST(BranchRecordCodec, DefaultBranchRecordBytes) {
  const BranchRecord record = new_branch_record("default", 1);
  // The length 29 is 27 family characters plus the zero byte and version 1. Literals that hold
  // zero bytes need an explicit length, because the string would otherwise end at the first zero.
  const std::string expected = std::string("velmor.engine.branch-record\x00\x01", 29) +
                               std::string("\x00\x07", 2) + "default" +  // name
                               std::string(16, '\x00') +                 // branch id
                               std::string(16, '\x01') +                 // storage branch id
                               u64(1) +                                  // generation
                               std::string("\x00", 1) +                  // status active
                               std::string("\x00", 1) +                  // no parent
                               std::string("\x00\x00", 2) +              // no created, no deleted version
                               u64(0) +                                  // state revision
                               std::string("\x00", 1);                   // no merge parent
  EXPECT_EQ(text(encode_branch_record(record)), expected);
  EXPECT_EQ(decode_branch_record(bytes(expected)).value(), record);
}

TEST(BranchRecordCodec, FullRecordRoundTrips) {
  const BranchRecord record = full_record();
  EXPECT_EQ(decode_branch_record(encode_branch_record(record)).value(), record);
  BranchRecord no_source_version = record;
  // Without the source merged version the row ends in a single absent flag instead of a flag and
  // eight bytes, and this checks that the shorter tail still decodes to an equal record.
  no_source_version.merge_parent->source_merged_version.reset();
  EXPECT_EQ(decode_branch_record(encode_branch_record(no_source_version)).value(), no_source_version);
}

TEST(BranchRecordCodec, OlderShorterFormsStillRead) {
  // Ends right after the state revision: no merge parent.
  BranchRecord plain = new_branch_record("main", 2);
  storage::Bytes value = encode_branch_record(plain);
  // This works because the record has no merge parent, so its flag is the very last byte. With a
  // merge parent present the same cut would land inside that block.
  value.pop_back();  // drop the merge parent flag
  EXPECT_EQ(decode_branch_record(value).value(), plain);

  // Ends right after the merged timestamp: no source merged version.
  BranchRecord merged = full_record();
  merged.merge_parent->source_merged_version.reset();
  storage::Bytes short_value = encode_branch_record(merged);
  // The reset above makes the last field one absent flag, so removing one byte ends the row
  // exactly at a field boundary. A cut inside a field is a truncation error instead, as the damage
  // cases show.
  short_value.pop_back();  // drop the absent source merged version flag
  EXPECT_EQ(decode_branch_record(short_value).value(), merged);
}

TEST(BranchRecordCodec, DamagedRecordsFailWithTheirTexts) {
  const std::string good = text(encode_branch_record(new_branch_record("main", 1)));
  // Offset of the status byte for a four-letter name: frame 29, name length 2, name 4, two ids of
  // 16 each and generation 8 give 75. The parent flag follows at 76. A base record with a name of
  // another length would move both.
  const std::size_t status_at = 29 + 2 + 4 + 16 + 16 + 8;
  struct Case {
    std::string value;
    std::string_view code;
    std::string_view message;
  };
  std::string bad_status = good;
  bad_status[status_at] = '\x02';
  std::string bad_parent = good;
  bad_parent[status_at + 1] = '\x02';
  std::string bad_merge = good;
  // The base record has no merge parent, so back() is the merge parent flag itself.
  bad_merge.back() = '\x02';
  std::string trailing = good + std::string("\x00", 1);
  // Neither the constructor function nor the encoder refuses a reserved name. The rule is applied
  // when the row is read, which is why this row can be built here at all.
  std::string reserved_name = text(encode_branch_record(new_branch_record("_hidden", 1)));
  const Case cases[] = {
      {bad_status, "data_loss.engine.branch_catalog", "branch record has an invalid status"},
      {bad_parent, "data_loss.engine.branch_catalog", "branch record has an invalid parent flag"},
      {bad_merge, "data_loss.engine.branch_catalog", "branch record has an invalid merge parent flag"},
      {trailing, "data_loss.engine.control_plane", "branch catalog row has trailing bytes"},
      {good.substr(0, 29 + 2 + 4 + 10), "data_loss.engine.control_plane",
       "control-plane row is truncated at branch id"},
      // a stored name that breaks the branch name rule fails with the rule's own error
      {reserved_name, "invalid_argument.engine.branch_name_reserved", "branch name is reserved for engine control data"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_branch_record(bytes(c.value));
    // The assertion stops the test before error() is called on a result that holds a value, and
    // the message text tells which case failed.
    ASSERT_FALSE(decoded.has_value()) << c.message;
    EXPECT_EQ(decoded.error().code(), c.code);
    EXPECT_EQ(decoded.error().message(), c.message);
  }
  // Status 1 is deleted.
  std::string deleted = good;
  // The base record has no deleted version, so a deleted status without one still decodes.
  deleted[status_at] = '\x01';
  EXPECT_EQ(decode_branch_record(bytes(deleted)).value().status, BranchStatus::Deleted);
}

TEST(BranchRecordCodec, PendingRecordCarriesItsKind) {
  const BranchRecord record = full_record();
  const storage::Bytes value = encode_pending_branch_record(record, PendingBranchOperationKind::Merge);
  // The family id has 28 characters, so zero byte and version fill offsets 28 and 29, and the kind
  // is the byte at offset 30. Merge is stored as 2. The branch record fields follow without a
  // second frame.
  EXPECT_EQ(text(value).substr(0, 31), std::string("velmor.engine.branch-pending\x00\x01\x02", 31));
  auto decoded = decode_pending_branch_record(value);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->kind, PendingBranchOperationKind::Merge);
  EXPECT_EQ(decoded->record, record);

  storage::Bytes bad_kind = value;
  // One past Merge, the highest kind value this test sees accepted.
  bad_kind[30] = 3;
  auto refused = decode_pending_branch_record(bad_kind);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "data_loss.engine.branch_catalog");
  EXPECT_EQ(refused.error().message(), "pending branch record has an invalid operation kind");

  // Truncation inside the body names the pending label for the name.
  storage::Bytes cut(value.begin(), value.begin() + 32);
  // The 32 bytes hold the frame, the kind and just one byte of the two-byte name length, so the
  // first field of the body runs short.
  EXPECT_EQ(decode_pending_branch_record(cut).error().message(),
            "control-plane row is truncated at pending branch record");
}

TEST(BranchNameListCodec, BytesAndCounts) {
  auto value = encode_branch_name_list(kBranchIndexFamily, {"a", "bc"});
  ASSERT_TRUE(value.has_value());
  // Count 2, then each name behind its own two-byte length: 28 frame bytes, 2 for the count, 3 for
  // "a" and 4 for "bc" make 37. The literal is split before each name because a hex escape would
  // otherwise swallow the letters a and b as further digits.
  EXPECT_EQ(text(*value), std::string("velmor.engine.branch-index\x00\x01\x00\x02\x00\x01" "a\x00\x02" "bc", 37));
  EXPECT_EQ(decode_branch_name_list(*value, kBranchIndexFamily, kBranchIndexLabel).value(),
            (std::vector<std::string>{"a", "bc"}));

  // An empty list decodes (open refuses an empty branch index later).
  auto empty = encode_branch_name_list(kPendingBranchIndexFamily, {}).value();
  EXPECT_TRUE(decode_branch_name_list(empty, kPendingBranchIndexFamily, kPendingBranchIndexLabel).value().empty());
  // A list of one family does not read as the other.
  EXPECT_EQ(decode_branch_name_list(empty, kBranchIndexFamily, kBranchIndexLabel).error().message(),
            "control-plane row has an unknown payload family");

  // Count 2 with one name present.
  storage::Bytes short_list = begin_control_payload(kBranchIndexFamily);
  // After the count and "a" nothing is left, so reading the length of the second name fails. The
  // label passed by the caller appears in the error.
  for (char c : std::string("\x00\x02\x00\x01" "a", 5)) short_list.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(decode_branch_name_list(short_list, kBranchIndexFamily, kBranchIndexLabel).error().message(),
            "control-plane row is truncated at branch index");
}

TEST(BranchNameListCodec, AtMost65535Names) {
  // The count is stored in two bytes, so 65535 is the largest list that fits and one more name
  // must be refused rather than wrap to zero. Repeated names are fine here: the encoder does not
  // look for duplicates, loading does.
  std::vector<std::string> names(65535, "b");
  EXPECT_TRUE(encode_branch_name_list(kBranchIndexFamily, names).has_value());
  names.push_back("b");
  auto refused = encode_branch_name_list(kBranchIndexFamily, names);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "invalid_argument.engine.branch_catalog");
  EXPECT_EQ(refused.error().message(), "branch catalog contains too many entries");
}

TEST(DefaultBranchCodec, BytesAndRules) {
  const storage::Bytes value = encode_default_branch("default");
  EXPECT_EQ(text(value), std::string("velmor.engine.branch-default\x00\x01\x00\x07" "default", 39));
  EXPECT_EQ(decode_default_branch(value).value(), "default");
  storage::Bytes extra = value;
  extra.push_back(0);
  EXPECT_EQ(decode_default_branch(extra).error().message(), "default branch row has trailing bytes");
  // The encoder writes the empty name without complaint, and the decoder refuses it under the
  // branch name rule. The same split between writing and checking holds for branch records.
  EXPECT_EQ(decode_default_branch(encode_default_branch("")).error().code(), "invalid_argument.engine.branch_name");
}

TEST(BranchInfo, IsTheRecordWithoutItsStorageIdentity) {
  // The full record is used so that the optional members compared below hold real values and not
  // just matching empties.
  const BranchRecord record = full_record();
  const BranchInfo info = branch_info_from_record(record);
  EXPECT_EQ(info.name, record.name);
  EXPECT_EQ(info.branch_id, record.branch_id);
  EXPECT_EQ(info.generation, record.generation);
  EXPECT_EQ(info.status, record.status);
  EXPECT_EQ(info.parent, record.parent);
  EXPECT_EQ(info.created_at, record.created_at);
  EXPECT_EQ(info.deleted_at, record.deleted_at);
  EXPECT_EQ(info.state_revision, record.state_revision);
  EXPECT_EQ(info.merge_parent, record.merge_parent);
}

TEST(NewBranchRecord, IdentitiesFollowTheName) {
  const BranchRecord def = new_branch_record("default", 1);
  // "default" is the special case: its public id is nil while its storage id is sixteen bytes of
  // 1. Other code must therefore not use one id in place of the other.
  EXPECT_TRUE(def.branch_id.is_nil());
  EXPECT_EQ(def.storage_branch_id, BranchId(BranchId::Bytes{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  const BranchRecord main = new_branch_record("main", 1);
  // For a name other than "default" this record uses one non-nil id in both roles.
  EXPECT_EQ(main.branch_id, main.storage_branch_id);
  EXPECT_FALSE(main.branch_id.is_nil());
  EXPECT_EQ(main.status, BranchStatus::Active);
  EXPECT_FALSE(main.parent || main.merge_parent || main.created_at || main.deleted_at);
  EXPECT_EQ(main.state_revision, 0u);
  // A deep copy compares equal field by field and shares no text.
  BranchRecord copy = full_record();
  const BranchRecord original = copy;
  EXPECT_EQ(copy, original);
  // Changing one letter in the copy's parent name must leave the original alone. If the two shared
  // their text, the names would still be equal on the next line.
  copy.parent->name[0] = 'X';
  EXPECT_NE(copy.parent->name, original.parent->name);
}

}  // namespace
}  // namespace velmor::engine
