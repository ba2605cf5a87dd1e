/*
 * Pins the stored byte layouts and the refusal texts of the table manifest, snapshot container,
 * timeline segment and quarantine inventory codecs. The usual path is to encode a small valid
 * value, check that it decodes to the same value, then change single bytes and compare the error
 * message. Whether the checksum is rewritten after an edit decides which check answers: with a
 * stale checksum, a field's own message shows that the field is checked before the checksum. Byte
 * offsets are written out as numbers, so a change of layout has to be followed through the edits
 * here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "storage/base/byte_io.h"
#include "storage/format/quarantine_inventory_codec.h"
#include "storage/format/snapshot_container.h"
#include "storage/format/table_manifest.h"
#include "storage/format/timeline_segment.h"
#include "table_test_support.h"

namespace velmor::storage {
namespace {

using table_test::test_branch;

// Turns a result into one comparable string and drops the value, so a failed expectation prints
// the real error message instead of a bare false.
template <typename T>
std::string outcome(const std::expected<T, StorageFormatError>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Rewrites the trailing CRC-32 after an edit, so a test reaches the checks behind it.
Bytes recrc(Bytes b) {
  // The checksum is the last four bytes, little-endian, over everything before them: in a 57-byte
  // manifest it covers bytes 0 to 52 and sits at 53. Input shorter than four bytes would make the
  // subtraction wrap.
  patch_u32_le(b, b.size() - 4, crc32_of(BytesView(b).first(b.size() - 4)));
  return b;
}
// Works on a copy, so one encoded original can serve many edits. The index is not checked against
// the size.
Bytes with(Bytes b, std::size_t at, std::uint8_t v) {
  b[at] = v;
  return b;
}

// --- table manifest ----------------------------------------------------------

TableManifestEntry entry(const BranchId& branch, std::string identity, std::uint32_t order, std::string_view first,
                         std::string_view last) {
  // Builds an entry that passes validation when the branch is the manifest's own. The path says
  // l0001 whatever level the caller places the entry on, and the level 0 cases in ValidationRules
  // are accepted with it. The internal keys are the physical keys plus eight filler bytes, so "a"
  // becomes "a........".
  TableManifestEntry e;
  e.table_identity = identity;
  e.table_object = "tables/" + branch.to_string() + "/l0001/" + identity;
  e.table_order = order;
  e.byte_count = 100;
  e.row_count = 4;
  e.data_block_count = 1;
  e.commit_first = 1;
  e.commit_last = 5;
  e.timestamp_range = std::make_pair(10, 50);
  e.physical_first = bytes_of(first);
  e.physical_last = bytes_of(last);
  e.internal_first = bytes_of(std::string(first) + "........");
  e.internal_last = bytes_of(std::string(last) + "........");
  return e;
}

// With no levels, layers or extensions this is the smallest manifest, which is why the next test
// gets "needs 57 bytes" for 56.
TEST(TableManifestCodec, EmptyManifestIs57BytesAndRoundTrips) {
  auto m = new_table_manifest_checked(test_branch(), std::nullopt, 1, {}, {}, {}, false);
  ASSERT_TRUE(m.has_value());
  auto bytes = encode_table_manifest(*m);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 57u);
  EXPECT_EQ(*decode_table_manifest(*bytes), *m);
}

TEST(TableManifestCodec, FullManifestRoundTripsAndRefusesDamage) {
  const BranchId branch = test_branch();
  const BranchId parent = test_branch(3);
  TableManifestLevel level1{1, {entry(branch, "t1", 0, "a", "c"), entry(branch, "t2", 1, "d", "f")}};
  // Every optional part is filled in: provenance with a parent, two levels, an inherited layer and
  // an extension. The layer's table is built with the parent's branch, so its object path names
  // the parent.
  TableManifestEntry materialized = entry(branch, "t0", 0, "a", "z");
  materialized.provenance = TableProvenance{TableProvenanceKind::Materialization, parent, 9};
  TableManifestLevel level0{0, {materialized}};
  TableManifestInheritedLayer layer{0, parent, std::nullopt, 9, InheritedLayerStatus::Materializing,
                                    {TableManifestLevel{0, {entry(parent, "p1", 0, "a", "b")}}}};
  auto ext = retained_history_extension(5, 9);
  ASSERT_TRUE(ext.has_value());
  // The payload is 5 in eight little-endian bytes, a byte of 1, 9 in eight bytes and seven zeros:
  // 24 bytes. ValidationRules shows that 23 are refused.
  EXPECT_EQ(ext->extension_payload,
            (Bytes{5, 0, 0, 0, 0, 0, 0, 0, 1, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto m = new_table_manifest_checked(branch, 4, 7, {level0, level1}, {layer}, {*ext}, false);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  const Bytes bytes = *encode_table_manifest(*m);
  EXPECT_EQ(*decode_table_manifest(bytes), *m);

  EXPECT_EQ(outcome(decode_table_manifest(BytesView(bytes).first(56))), "table_manifest needs 57 bytes; found 56");
  // The checksum is stale here, yet the version is what gets reported, so version 0 is recognised
  // before the checksum is compared.
  EXPECT_EQ(outcome(decode_table_manifest(with(bytes, 4, 0))), "table_manifest version 0 is pre-V1");
  EXPECT_EQ(outcome(decode_table_manifest(recrc(with(bytes, 4, 2)))),
            "table_manifest version 2 is newer than supported version 1");
  // A newer version whose checksum fails is damage, not a newer writer.
  EXPECT_TRUE(decode_table_manifest(with(bytes, 4, 2)).error().is<StorageFormatError::ChecksumMismatch>());
  // Flipping the low bit changes the byte whatever it holds; writing a fixed value could happen to
  // match and damage nothing.
  auto flipped = decode_table_manifest(with(bytes, 30, bytes[30] ^ 1));
  ASSERT_FALSE(flipped.has_value());
  EXPECT_TRUE(flipped.error().is<StorageFormatError::ChecksumMismatch>());
  // Takes off the checksum, adds one zero byte and makes room for a new checksum. The result is
  // intact as far as the checksum goes, so the decoder has to notice the leftover byte itself.
  Bytes trailing(bytes.begin(), bytes.end() - 4);
  trailing.push_back(0);
  trailing.resize(trailing.size() + 4);
  EXPECT_EQ(outcome(decode_table_manifest(recrc(trailing))), "table_manifest has 1 trailing bytes");
  // Byte 24 is the presence flag of branch_generation, which is 4 in this manifest. Clearing the
  // flag leaves the 4 stored behind it, and that mix is refused; 2 is not a boolean at all.
  EXPECT_EQ(outcome(decode_table_manifest(recrc(with(bytes, 24, 0)))), "branch_generation value is invalid");
  EXPECT_EQ(outcome(decode_table_manifest(recrc(with(bytes, 24, 2)))), "branch_generation has invalid boolean byte 2");
}

// The provenance byte is carried as stored: every kind up to 4 reads and
// writes back unchanged, even those nothing here produces; above 4 is refused.
TEST(TableManifestCodec, ProvenanceKindByteIsCarriedOrRefused) {
  const BranchId b = test_branch();
  auto encoded = [&](TableProvenanceKind kind) {
    TableManifestEntry e = entry(b, "t", 0, "a", "b");
    e.provenance.kind = kind;
    return *encode_table_manifest(*new_table_manifest_checked(b, std::nullopt, 1, {{0, {e}}}, {}, {}, false));
  };
  const Bytes flush = encoded(TableProvenanceKind::Flush);
  const Bytes compaction = encoded(TableProvenanceKind::Compaction);
  // std::mismatch below reads the second buffer up to the length of the first, so the sizes must
  // agree.
  ASSERT_EQ(flush.size(), compaction.size());
  // Finds the kind's offset instead of fixing it as a number. The two manifests differ in the kind
  // and in the trailing checksum, so the first difference is the kind byte; the check for 1
  // confirms it.
  const auto at = static_cast<std::size_t>(
      std::mismatch(flush.begin(), flush.end(), compaction.begin()).first - flush.begin());
  ASSERT_EQ(compaction[at], 1);
  for (std::uint8_t kind : {0, 1, 2, 4}) {
    const Bytes stored = recrc(with(flush, at, kind));
    auto read = decode_table_manifest(stored);
    ASSERT_TRUE(read.has_value()) << int(kind) << ": " << read.error().message();
    EXPECT_EQ(read->levels.at(0).tables.at(0).provenance.kind, static_cast<TableProvenanceKind>(kind));
    // Compares the whole buffer, checksum included, so a decoder that replaced an unusual kind
    // with a default would fail here.
    EXPECT_EQ(*encode_table_manifest(*read), stored) << int(kind);
  }
  // 5 is the first value past the range and 255 the largest a byte can hold.
  for (std::uint8_t kind : {5, 255}) {
    EXPECT_EQ(outcome(decode_table_manifest(recrc(with(flush, at, kind)))), "table_provenance value is invalid")
        << int(kind);
  }
}

TEST(TableManifestCodec, ValidationRules) {
  const BranchId b = test_branch();
  // Runs the validating constructor on a manifest that differs from a valid one in the levels or
  // extensions given. The last argument loosens the order rules, as the paired cases below show.
  auto check = [&](std::vector<TableManifestLevel> levels, std::vector<TableManifestExtension> exts = {},
                   bool relaxed = false) {
    return outcome(new_table_manifest_checked(b, std::nullopt, 1, std::move(levels), {}, std::move(exts), relaxed));
  };
  // Touching ranges overlap above level 0 and are fine on level 0.
  EXPECT_EQ(check({{1, {entry(b, "x", 0, "a", "c"), entry(b, "y", 1, "c", "d")}}}), "physical_range_overlap value is invalid");
  EXPECT_EQ(check({{0, {entry(b, "x", 0, "a", "c"), entry(b, "y", 1, "c", "d")}}}), "ok");
  // Both tables start at "a", which breaks the order of first keys. Relaxed mode waives that rule,
  // but the ranges a to c and a to d still overlap, so the next check answers instead.
  EXPECT_EQ(check({{1, {entry(b, "x", 0, "a", "c"), entry(b, "y", 1, "a", "d")}}}), "physical_range_order value is invalid");
  EXPECT_EQ(check({{1, {entry(b, "x", 0, "a", "c"), entry(b, "y", 1, "a", "d")}}}, {}, true),
            "physical_range_overlap value is invalid");
  // Levels must ascend, and 2 before 1 does not. Relaxed mode accepts the same input.
  EXPECT_EQ(check({{2, {entry(b, "x", 0, "a", "b")}}, {1, {entry(b, "y", 0, "a", "b")}}}), "level_order value is invalid");
  EXPECT_EQ(check({{2, {entry(b, "x", 0, "a", "b")}}, {1, {entry(b, "y", 0, "a", "b")}}}, {}, true), "ok");
  // table_order has to equal the position within the level, counted from 0, so a lone table
  // numbered 1 is refused.
  EXPECT_EQ(check({{0, {entry(b, "x", 1, "a", "b")}}}), "table_order value is invalid");
  // The entry's object path names branch 4 while the manifest is for b.
  EXPECT_EQ(check({{0, {entry(test_branch(4), "x", 0, "a", "b")}}}), "table_object_branch value is invalid");
  // An identity may appear once in the whole manifest, not once per level.
  EXPECT_EQ(check({{0, {entry(b, "x", 0, "a", "b")}}, {1, {entry(b, "x", 0, "a", "b")}}}),
            "table_identity value is invalid");
  // The first kind fails although storage.table_row_split is accepted below, so a storage. prefix
  // does not by itself admit a name. The others have a capital letter and a length of 65.
  for (std::string kind : {std::string("storage.graph_x"), std::string("Storage.x"), std::string(65, 'a')}) {
    EXPECT_FALSE(new_table_manifest_extension(kind, true, {}).has_value()) << kind;
  }
  // The payload limit of 1,048,576 bytes is inclusive; one byte more is refused.
  EXPECT_EQ(outcome(new_table_manifest_extension("storage.table_row_split", true, Bytes(1'048'576))), "ok");
  EXPECT_EQ(outcome(new_table_manifest_extension("storage.table_row_split", true, Bytes(1'048'577))),
            "extension_payload length is invalid");
  auto e1 = *new_table_manifest_extension("b.kind", true, {});
  auto e2 = *new_table_manifest_extension("a.kind", true, {});
  // Extensions are ordered by kind, so b.kind before a.kind fails. A repeated kind gets a message
  // of its own.
  EXPECT_EQ(check({}, {e1, e2}), "extension_order value is invalid");
  EXPECT_EQ(check({}, {e1, e1}), "extension_kind value is invalid");
  EXPECT_EQ(outcome(new_table_manifest_checked(b, std::nullopt, 0, {}, {}, {}, false)), "manifest_sequence value is invalid");
  EXPECT_EQ(outcome(read_retained_history_payload(Bytes(23))), "retained_history_extension_payload length is invalid");
}

// --- snapshot container ----------------------------------------------------

SnapshotContainer container(std::vector<SnapshotSection> sections = {}) {
  // The smallest container the codec accepts: a nonzero id and a one-byte codec id, since
  // RefusesInOrder shows that 0 is refused for the id and for the codec id's length.
  SnapshotContainer c;
  c.snapshot_id = 3;
  c.snapshot_watermark = 9;
  c.snapshot_header_value = 11;
  c.database_id[0] = 1;
  c.codec_id = "c";
  c.sections = std::move(sections);
  return c;
}

TEST(SnapshotContainerCodec, SmallestContainerIs69BytesAndRoundTrips) {
  const Bytes bytes = *encode_snapshot_container(container());
  // The codec id starts at byte 64 and takes one byte, and the checksum takes four: 64 + 1 + 4 =
  // 69. Sections therefore begin at byte 65 in these tests.
  EXPECT_EQ(bytes.size(), 69u);
  EXPECT_EQ(*decode_snapshot_container(bytes), container());
  auto flushed = encode_flushed_branches_section({test_branch(1), test_branch(2)});
  const auto full = container({SnapshotSection{1, bytes_of("rows")}, *flushed});
  EXPECT_EQ(*decode_snapshot_container(*encode_snapshot_container(full)), full);

  // The view reads the same container with its sections left in the bytes.
  const Bytes encoded = *encode_snapshot_container(full);
  auto view = decode_snapshot_container_view(encoded);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(std::tuple(view->snapshot_id, view->snapshot_watermark, view->snapshot_header_value, view->codec_id),
            std::tuple(full.snapshot_id, full.snapshot_watermark, full.snapshot_header_value, full.codec_id));
  EXPECT_EQ(view->database_id, full.database_id);
  ASSERT_EQ(view->sections.size(), full.sections.size());
  for (std::size_t i = 0; i < full.sections.size(); ++i) {
    EXPECT_EQ(view->sections[i].kind, full.sections[i].kind);
    EXPECT_EQ(Bytes(view->sections[i].payload.begin(), view->sections[i].payload.end()), full.sections[i].payload);
    // The pointer bounds prove that the payload lies inside encoded and was not copied out. The
    // view is usable only while that buffer lives, which is why encoded is a named local.
    EXPECT_GE(view->sections[i].payload.data(), encoded.data());
    EXPECT_LE(view->sections[i].payload.data() + view->sections[i].payload.size(), encoded.data() + encoded.size());
  }
}

TEST(SnapshotContainerCodec, RefusesInOrder) {
  const Bytes bytes = *encode_snapshot_container(container({SnapshotSection{1, bytes_of("abc")}}));
  EXPECT_EQ(outcome(decode_snapshot_container(BytesView(bytes).first(68))), "snapshot_container needs 69 bytes; found 68");
  // The edits from here to the codec id text keep a stale checksum unless they use recrc. Those
  // that still get a message of their own are checked before the checksum.
  EXPECT_EQ(outcome(decode_snapshot_container(with(bytes, 0, 'X'))), "snapshot_header magic is invalid");
  EXPECT_EQ(outcome(decode_snapshot_container(with(bytes, 4, 2))), "snapshot_header version 2 is pre-V1");
  EXPECT_EQ(outcome(decode_snapshot_container(recrc(with(bytes, 4, 3)))),
            "snapshot_header version 3 is newer than supported version 1");
  EXPECT_TRUE(decode_snapshot_container(with(bytes, 4, 3)).error().is<StorageFormatError::ChecksumMismatch>());
  EXPECT_EQ(outcome(decode_snapshot_container(with(bytes, 8, 0))), "snapshot_id value is invalid");
  EXPECT_EQ(outcome(decode_snapshot_container(with(bytes, 48, 0))), "codec_id length is invalid");
  EXPECT_EQ(outcome(decode_snapshot_container(with(bytes, 50, 1))), "snapshot_header_reserved value is invalid");
  EXPECT_EQ(outcome(decode_snapshot_container(with(bytes, 64, 0))), "codec_id is not valid UTF-8");
  // No earlier check objects to this byte, so the stale checksum is what stops the decode.
  auto crc = decode_snapshot_container(with(bytes, 20, 1));
  ASSERT_FALSE(crc.has_value());
  EXPECT_TRUE(crc.error().is<StorageFormatError::ChecksumMismatch>());
  EXPECT_EQ(outcome(decode_snapshot_container(recrc(with(bytes, 65, 0)))), "snapshot_section_kind value is invalid");
  // Byte 66 is the low byte of the section's payload length, raised from 3 to 9. One kind byte,
  // eight length bytes and nine payload bytes make 18, while 1 + 8 + 3 = 12 remain before the
  // checksum.
  EXPECT_EQ(outcome(decode_snapshot_container(recrc(with(bytes, 66, 9)))), "snapshot_section needs 18 bytes; found 12");
  auto c = container();
  c.codec_id = std::string(255, 'c');
  EXPECT_EQ(outcome(encode_snapshot_container(c)), "ok");
  c.codec_id = std::string(256, 'c');
  EXPECT_EQ(outcome(encode_snapshot_container(c)), "codec_id length is invalid");
  // 4096 sections is the inclusive limit; the sections are empty, so the count alone decides.
  EXPECT_EQ(outcome(encode_snapshot_container(container(std::vector<SnapshotSection>(4097, {1, {}})))),
            "snapshot_section_count length is invalid");
  EXPECT_EQ(outcome(encode_snapshot_container(container(std::vector<SnapshotSection>(4096, {1, {}})))), "ok");
  // The 67,108,864-byte limit applies to the sum of the payloads: one section may use all of it,
  // and a single byte in a second section is then too much.
  EXPECT_EQ(outcome(encode_snapshot_container(container({{1, Bytes(67'108'864)}}))), "ok");
  EXPECT_EQ(outcome(encode_snapshot_container(container({{1, Bytes(67'108'864)}, {2, Bytes(1)}}))),
            "snapshot_materialized_payload length is invalid");
  // A branch listed twice breaks the order rule, so equal neighbours are refused as well.
  EXPECT_EQ(outcome(encode_flushed_branches_section({test_branch(1), test_branch(1)})),
            "flushed_branch_order value is invalid");
  // With no branches the payload is just a 32-bit count of 0.
  EXPECT_EQ(encode_flushed_branches_section({})->payload, (Bytes{0, 0, 0, 0}));
  auto split = encode_table_row_split_extension({{1, 2}, {3, 4}});
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(*read_table_row_split_extension({*split}), (std::vector<TableRowSplit>{{1, 2}, {3, 4}}));
  // Changes the length and leaves the rest alone: the reader must refuse a payload of the wrong
  // size, not return fewer splits.
  split->extension_payload.resize(24);
  EXPECT_EQ(outcome(read_table_row_split_extension({*split})), "table_row_split_payload length is invalid");
}

// --- timeline segments -------------------------------------------------------

TEST(TimelineSegmentCodec, SegmentsRoundTripAndRefuseInOrder) {
  const std::vector<TimelineSegmentEntry> one{{5, 50, 77}};
  const Bytes bytes = *encode_timeline_segment(one);
  // 32 header bytes, 24 for the entry and 4 of checksum. Without an entry that leaves 36, the
  // minimum named in the short-input message below.
  EXPECT_EQ(bytes.size(), 60u);
  EXPECT_EQ(decode_timeline_segment_bytes(bytes)->entries, one);
  // A stored commit time of 0 stands for no time, so the decoder returns an empty optional.
  auto absent = decode_timeline_segment_bytes(*encode_timeline_segment({{5, 50, 0}}));
  EXPECT_FALSE(absent->entries[0].committed_at.has_value());
  EXPECT_EQ(outcome(encode_timeline_segment({})), "timeline_segment_entry_count length is invalid");
  EXPECT_EQ(outcome(encode_timeline_segment({{0, 1, {}}, {5, 1, {}}})), "timeline_commit_version value is invalid");
  EXPECT_EQ(outcome(encode_timeline_segment({{6, 1, {}}, {5, 1, {}}})), "timeline_entry_order value is invalid");
  EXPECT_EQ(outcome(decode_timeline_segment_bytes(BytesView(bytes).first(35))), "timeline_segment needs 36 bytes; found 35");
  // Here the checksum is compared before the magic, unlike in the snapshot container, where a bad
  // magic is reported first.
  auto magic = decode_timeline_segment_bytes(with(bytes, 0, 'X'));
  ASSERT_FALSE(magic.has_value());
  EXPECT_TRUE(magic.error().is<StorageFormatError::ChecksumMismatch>());
  EXPECT_EQ(outcome(decode_timeline_segment_bytes(recrc(with(bytes, 4, 0)))),
            "timeline_segment version 0 is newer than supported version 1");
  // Byte 16 starts the first commit version in the header. Changing 5 to 4 makes it disagree with
  // the entry, and the header range must match the entries exactly.
  EXPECT_EQ(outcome(decode_timeline_segment_bytes(recrc(with(bytes, 16, 4)))),
            "timeline_segment_version_range value is invalid");
  EXPECT_EQ(outcome(decode_timeline_segment_bytes(recrc(with(bytes, 12, 1)))), "timeline_segment_reserved value is invalid");
  // Stored entries out of order or at version 0 (what the encoder refuses to
  // write), and the check that leaves the entries in place agreeing with the
  // decoder on every refusal and on what it accepts.
  const Bytes two = *encode_timeline_segment({{5, 50, 0}, {6, 60, 66}});
  // Entries start at byte 32 and take 24 bytes, so 32 and 56 hold the two commit versions and byte
  // 24 the header's last one. Writing 5 at byte 56 repeats the first version, which shows that
  // versions must strictly rise. The empty text marks a checksum failure, where the two functions
  // need only agree with each other.
  const std::vector<std::pair<Bytes, const char*>> refused = {
      {recrc(with(two, 56, 5)), "timeline_entry_order value is invalid"},
      {recrc(with(two, 56, 4)), "timeline_entry_order value is invalid"},
      {recrc(with(two, 32, 0)), "timeline_commit_version value is invalid"},
      {recrc(with(two, 24, 7)), "timeline_segment_version_range value is invalid"},
      {with(two, 40, 1), ""},
  };
  for (const auto& [damaged, text] : refused) {
    auto decoded = decode_timeline_segment_bytes(damaged);
    auto checked = check_timeline_segment_bytes(damaged);
    ASSERT_FALSE(decoded.has_value() || checked.has_value()) << text;
    EXPECT_EQ(checked.error().message(), decoded.error().message()) << text;
    if (*text != 0) {
      EXPECT_EQ(outcome(decoded), text);
    }
  }
  auto checked = check_timeline_segment_bytes(two);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->entry_count, 2u);
  EXPECT_EQ(checked->first_commit_version, 5u);
  EXPECT_EQ(checked->last_commit_version, 6u);
  EXPECT_EQ(checked->entry(1).committed_at, 66u);
  // The in-place check hands back the stored 0, where the decoder gives an empty optional.
  EXPECT_EQ(checked->entry(0).committed_at, 0u);
  EXPECT_EQ(checked->segment_crc, decode_timeline_segment_bytes(two)->segment_crc);
  const ObjectName name = ObjectName::from_trusted("timeline/0000000000000003/0000000000000000");
  auto decoded = *decode_timeline_segment_bytes(bytes);
  // The reference repeats what the segment says about itself: one entry, versions 5 to 5 and its
  // checksum. Raising the last version to 6 breaks the match.
  StoredTimelineSegmentRef ref{3, 0, 1, 5, 5, decoded.segment_crc};
  EXPECT_TRUE(check_timeline_segment_ref(name, ref, 0, decoded).has_value());
  ref.last_commit_version = 6;
  auto mismatch = check_timeline_segment_ref(name, ref, 0, decoded);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_NE(mismatch.error().message().find("timeline_segment_ref_mismatch"), std::string::npos);
}

TEST(TimelineSegmentCodec, SectionRulesAndRoundTrip) {
  auto ref = [](std::uint32_t n, std::uint64_t first, std::uint64_t last) {
    return StoredTimelineSegmentRef{1, 0, n, first, last, 0xabc};
  };
  auto validate = [](std::vector<TimelineSegmentGroup> groups) {
    return outcome(validate_timeline_segment_groups(groups));
  };
  // A reference with another one after it must hold exactly 65,536 entries. 65,535 is refused even
  // though it fits versions 1 to 65,535.
  EXPECT_EQ(validate({{test_branch(), {ref(65'535, 1, 65'535), ref(10, 70'000, 70'009)}}}),
            "timeline_segment_ref value is invalid");
  // Versions 10 to 12 have room for three distinct entries, so a count of 4 cannot be true and 3
  // is the most that passes.
  EXPECT_EQ(validate({{test_branch(), {ref(4, 10, 12)}}}), "timeline_segment_ref value is invalid");
  EXPECT_EQ(validate({{test_branch(), {ref(3, 10, 12)}}}), "ok");
  // The second reference starts at 65,536, where the first one ends; it has to start after it.
  EXPECT_EQ(validate({{test_branch(), {ref(65'536, 1, 65'536), ref(10, 65'536, 70'000)}}}),
            "timeline_segment_ref_order value is invalid");
  EXPECT_EQ(validate({{test_branch(), {}}, {test_branch(), {}}}), "timeline_segment_group_order value is invalid");
  // Shows what is allowed: a short last reference, a gap between 65,536 and 70,000, and a branch
  // with no references.
  const std::vector<TimelineSegmentGroup> groups{{test_branch(1), {ref(65'536, 1, 65'536), ref(3, 70'000, 70'002)}},
                                                 {test_branch(2), {}}};
  auto section = encode_timeline_segments_section(groups);
  ASSERT_TRUE(section.has_value());
  EXPECT_EQ(section->kind, 5);
  EXPECT_EQ(*decode_timeline_segments_section(section->payload), groups);
  EXPECT_EQ(encode_timeline_segments_section({})->payload, (Bytes{0, 0, 0, 0}));
  // One group: a count of 1, sixteen zero bytes of branch id, then the reference count at byte 20.
  // No references follow in the 24 bytes, so the message shows that the limit is applied before
  // the missing data is noticed.
  Bytes huge;
  put_u32_le(huge, 1);
  huge.resize(24, 0);
  patch_u32_le(huge, 20, 1'048'577);
  EXPECT_EQ(outcome(decode_timeline_segments_section(huge)), "timeline_segment_ref_count length is invalid");
}

// --- quarantine inventory ---------------------------------------------------

QuarantineInventory inventory(std::vector<QuarantineInventoryEntry> entries = {}) {
  // Unwraps the result without a check, so it suits valid entries only; the out-of-order case
  // below calls the constructor directly.
  DatabaseId db{};
  db[3] = 9;
  return *new_quarantine_inventory(db, test_branch(), "c", std::move(entries));
}

TEST(QuarantineInventoryCodec, SmallestInventoryIs53BytesAndRoundTrips) {
  const Bytes bytes = *encode_quarantine_inventory(inventory());
  // 40 bytes up to the branch id, a four-byte codec id length, the one-byte codec id, a four-byte
  // entry count and the checksum: 40 + 4 + 1 + 4 + 4 = 53.
  EXPECT_EQ(bytes.size(), 53u);
  auto back = decode_quarantine_inventory(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->codec_id, "c");
  auto full = inventory({QuarantineInventoryEntry{"a1", ObjectName::from_trusted("tables/x/l0000/a"), 10, 20},
                         QuarantineInventoryEntry{"b1", ObjectName::from_trusted("tables/x/l0000/b"), 30, 40}});
  auto full_back = decode_quarantine_inventory(*encode_quarantine_inventory(full));
  ASSERT_TRUE(full_back.has_value());
  EXPECT_EQ(full_back->entries, full.entries);
  EXPECT_EQ(full_back->branch_id, full.branch_id);
  EXPECT_EQ(full_back->database_id, full.database_id);
}

TEST(QuarantineInventoryCodec, RefusesInOrder) {
  const Bytes bytes = *encode_quarantine_inventory(inventory());
  EXPECT_EQ(outcome(decode_quarantine_inventory(BytesView(bytes).first(51))), "quarantine_inventory needs 52 bytes; found 51");
  // An old version is reported before the checksum is looked at; a newer one
  // only when the checksum holds.
  EXPECT_EQ(outcome(decode_quarantine_inventory(with(bytes, 4, 0))), "quarantine_inventory version 0 is pre-V1");
  EXPECT_EQ(outcome(decode_quarantine_inventory(recrc(with(bytes, 4, 2)))),
            "quarantine_inventory version 2 is newer than supported version 1");
  EXPECT_TRUE(decode_quarantine_inventory(with(bytes, 4, 2)).error().is<StorageFormatError::ChecksumMismatch>());
  auto crc = decode_quarantine_inventory(with(bytes, 10, 1));
  ASSERT_FALSE(crc.has_value());
  EXPECT_TRUE(crc.error().is<StorageFormatError::ChecksumMismatch>());
  // 52 bytes with an empty codec id.
  Bytes empty_codec(bytes.begin(), bytes.begin() + 40);
  // The two zeros are the codec id length and the entry count. With the checksum this makes 52
  // bytes, enough for the minimum size, so the codec id rule is what refuses it.
  put_u32_le(empty_codec, 0);
  put_u32_le(empty_codec, 0);
  empty_codec.resize(empty_codec.size() + 4);
  EXPECT_EQ(outcome(decode_quarantine_inventory(recrc(empty_codec))), "codec_id length is invalid");
  Bytes many(bytes.begin(), bytes.end() - 4);
  many.resize(96, 0);
  // With a one-byte codec id the entry count sits at byte 45. A buffer of 100 bytes cannot hold a
  // million entries, and the count is refused rather than believed.
  patch_u32_le(many, 45, 1'000'000);
  many.resize(100);
  EXPECT_EQ(outcome(decode_quarantine_inventory(recrc(many))), "entry_count length is invalid");
  DatabaseId db{};
  auto swapped = new_quarantine_inventory(
      db, test_branch(), "c",
      {QuarantineInventoryEntry{"b", ObjectName::from_trusted("tables/x/y"), 1, 1},
       QuarantineInventoryEntry{"a", ObjectName::from_trusted("tables/x/z"), 1, 1}});
  // Entries must come in ascending order of their first field, and "b" stands before "a".
  EXPECT_EQ(outcome(swapped), "entry_order value is invalid");
  auto c256 = inventory();
  // Set after construction, so the encoder is what accepts it. 256 characters are fine here, while
  // the snapshot container stops at 255.
  c256.codec_id = std::string(256, 'c');
  EXPECT_EQ(outcome(encode_quarantine_inventory(c256)), "ok");
}

}  // namespace
}  // namespace velmor::storage
