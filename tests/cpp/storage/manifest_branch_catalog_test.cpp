/*
 * Checks the branch catalog, the pending-releases list and branch table manifests, both as bytes
 * and as stored objects. The format tests work in memory: they encode small records, change bytes
 * at known offsets and compare exact error texts. Most edited bytes get a fresh CRC through
 * reseal, since a stale one would report a checksum error in place of the rule under test. The
 * object tests publish through the fixture's backend, load the result back and, in one case,
 * damage the file on disk.
 */
#include <gtest/gtest.h>

#include "directory_test_support.h"
#include "storage/names/object_layout.h"
#include "storage/base/byte_io.h"
#include "storage/manifest/branch_catalog_manifest.h"
#include "storage/manifest/pending_releases_manifest.h"
#include "storage/manifest/table_manifest_objects.h"

namespace velmor::storage {
namespace {

namespace fs = std::filesystem;

// The ids differ just in the last byte, so a larger argument sorts later and one small number
// controls the entry order.
BranchId catalog_branch(std::uint8_t last) {
  BranchId::Bytes raw{};
  raw[0] = 0x10;
  raw[15] = last;
  return BranchId(raw);
}

DatabaseId catalog_database() {
  DatabaseId id{};
  id[0] = 0xAB;
  return id;
}

BranchCatalogEntry plain_entry(std::uint8_t last) {
  BranchCatalogEntry e;
  e.branch_id = catalog_branch(last);
  e.generation = 1;
  e.epoch = 5;
  return e;
}

// The optional fields add 40 bytes to the 34 of a plain entry: 24 for the fork origin (a branch id
// and a number) and 8 for each time. Status and deleted_at go together, because a deletion time on
// an entry not marked deleted is refused.
BranchCatalogEntry full_entry(std::uint8_t last) {
  BranchCatalogEntry e = plain_entry(last);
  e.status = BranchCatalogStatus::Deleted;
  e.fork_origin = BranchForkOrigin{catalog_branch(1), 42};
  e.created_at = 1000;
  e.deleted_at = 2000;
  return e;
}

// Re-seals hand-edited bytes with a correct CRC trailer.
void reseal(Bytes& bytes) {
  // Drops the old trailer first, so the new CRC covers the body alone and the total length stays
  // the same.
  bytes.resize(bytes.size() - 4);
  append_crc32(bytes);
}

TEST(BranchCatalogFormat, SizesLayoutAndRoundTrip) {
  // Magic, version and database id take 4 + 4 + 16 bytes, which puts the sequence at 24 and the
  // entry count at 32. Entries start at 36, so an empty catalog is that header plus the CRC, 40
  // bytes.
  BranchCatalogManifest empty{catalog_database(), 3, {}};
  auto empty_bytes = encode_branch_catalog(empty);
  ASSERT_EQ(empty_bytes->size(), kEmptyBranchCatalogBytes);
  EXPECT_EQ(text_of(BytesView(*empty_bytes).first(4)), "VMBC");
  EXPECT_EQ(get_u32_le(empty_bytes->data() + 4), 1u);
  EXPECT_EQ(get_u64_le(empty_bytes->data() + 24), 3u);
  EXPECT_EQ(*decode_branch_catalog_bytes(*empty_bytes), empty);

  BranchCatalogManifest one_plain{catalog_database(), 1, {plain_entry(2)}};
  EXPECT_EQ(encode_branch_catalog(one_plain)->size(), 40u + 34u);
  BranchCatalogManifest one_full{catalog_database(), 1, {full_entry(2)}};
  auto full_bytes = encode_branch_catalog(one_full);
  ASSERT_EQ(full_bytes->size(), 40u + 74u);
  // The flags are byte 25 of an entry. Each optional field that is present sets one bit, so three
  // of them give 1 + 2 + 4 = 7.
  EXPECT_EQ((*full_bytes)[36 + 25], 7u);  // flags: all three optional fields

  BranchCatalogManifest mixed{catalog_database(), 9, {plain_entry(2), full_entry(3), plain_entry(4)}};
  mixed.entries[2].fork_origin = BranchForkOrigin{catalog_branch(2), 7};
  EXPECT_EQ(*decode_branch_catalog_bytes(*encode_branch_catalog(mixed)), mixed);

  BranchCatalogManifest most{catalog_database(), 1, {}};
  for (int i = 0; i < 4096; ++i) {
    BranchCatalogEntry e = plain_entry(0);
    BranchId::Bytes raw{};
    // Splits i over two bytes, high byte first, so that byte order equals number order: 255 gives
    // 00 FF and 256 gives 01 00.
    raw[14] = static_cast<std::uint8_t>(i >> 8);
    raw[15] = static_cast<std::uint8_t>(i);
    e.branch_id = BranchId(raw);
    most.entries.push_back(e);
  }
  auto most_bytes = encode_branch_catalog(most);
  ASSERT_TRUE(most_bytes.has_value());
  EXPECT_EQ(decode_branch_catalog_bytes(*most_bytes)->entries.size(), 4096u);
  // The extra id starts with 0xFF and sorts after the 4096 above, so the refusal comes from the
  // count and not from the order.
  most.entries.push_back(plain_entry(0xFF));
  most.entries.back().branch_id = BranchId(BranchId::Bytes{0xFF});
  EXPECT_EQ(encode_branch_catalog(most).error().message(), "branch_catalog_entry_count length is invalid");
}

TEST(BranchCatalogFormat, WriterRefusesBrokenRecords) {
  const struct {
    void (*change)(BranchCatalogManifest&);
    std::string message;
  } cases[] = {
      {[](BranchCatalogManifest& c) { c.sequence = 0; }, "branch_catalog_manifest_sequence value is invalid"},
      {[](BranchCatalogManifest& c) { c.entries[0].generation = 0; }, "branch_catalog_entry.generation value is invalid"},
      {[](BranchCatalogManifest& c) { c.entries[0].created_at = 0; }, "branch_catalog_entry.created_at value is invalid"},
      {[](BranchCatalogManifest& c) { c.entries[1].deleted_at = 0; }, "branch_catalog_entry.deleted_at value is invalid"},
      {[](BranchCatalogManifest& c) { c.entries[0].deleted_at = 9; },
       "branch_catalog_entry.deleted_at_status value is invalid"},
      {[](BranchCatalogManifest& c) { c.entries[1].branch_id = c.entries[0].branch_id; },
       "branch_catalog_entries_order value is invalid"},
  };
  for (const auto& c : cases) {
    // Built anew for each case so that changes don't pile up. Entry 0 is not deleted, so giving it
    // a deletion time clashes with its status. Copying its id into entry 1 is an order error,
    // because ids must strictly ascend.
    BranchCatalogManifest catalog{catalog_database(), 1, {plain_entry(2), full_entry(3)}};
    c.change(catalog);
    auto encoded = encode_branch_catalog(catalog);
    ASSERT_FALSE(encoded.has_value()) << c.message;
    EXPECT_EQ(encoded.error().message(), c.message);
  }
}

TEST(BranchCatalogFormat, ReaderRefusesDamagedBytes) {
  const Bytes good = *encode_branch_catalog(BranchCatalogManifest{catalog_database(), 1, {plain_entry(2), full_entry(3)}});
  // Within an entry, bytes 0 to 15 are the branch id and byte 24 is the status. Setting second +
  // 15 to 2 therefore repeats the first entry's id, and clearing second + 24 leaves a deletion
  // time on an entry no longer marked deleted.
  const std::size_t first = 36;          // first entry
  const std::size_t second = 36 + 34;    // second entry
  auto edited = [&](auto edit) {
    Bytes b = good;
    edit(b);
    reseal(b);
    return b;
  };
  // The good bytes are 36 + 34 + 74 + 4 = 148 long, and the last two cases change the entry count
  // at offset 32. With 3, the entries run out at 144, where the CRC begins, while the 16-byte id
  // of a third entry would reach 160. With 1, the second entry's 74 bytes are left over.
  const struct {
    Bytes bytes;
    std::string message;
  } cases[] = {
      {Bytes(good.begin(), good.begin() + 39), "branch_catalog_manifest needs 40 bytes; found 39"},
      {edited([](Bytes& b) { b[0] = 'X'; }), "branch_catalog_manifest magic is invalid"},
      {edited([](Bytes& b) { b[4] = 0; }), "branch_catalog_manifest version 0 is pre-V1"},
      {edited([](Bytes& b) { b[4] = 2; }), "branch_catalog_manifest version 2 is newer than supported version 1"},
      {edited([](Bytes& b) { std::fill(b.begin() + 24, b.begin() + 32, 0); }),
       "branch_catalog_manifest_sequence value is invalid"},
      {edited([&](Bytes& b) { b[first + 24] = 2; }), "branch_catalog_entry.status value is invalid"},
      {edited([&](Bytes& b) { b[first + 25] = 8; }), "branch_catalog_manifest flags 0x00000008 are unsupported"},
      {edited([&](Bytes& b) { b[second + 24] = 0; }), "branch_catalog_entry.deleted_at_status value is invalid"},
      {edited([&](Bytes& b) { b[second + 15] = 2; }), "branch_catalog_entries_order value is invalid"},
      {edited([](Bytes& b) { b[32] = 3; }), "branch_catalog_manifest needs 160 bytes; found 144"},
      {edited([](Bytes& b) { b[32] = 1; }), "branch_catalog_manifest has 74 trailing bytes"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_branch_catalog_bytes(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.message;
    EXPECT_EQ(decoded.error().message(), c.message);
  }
  Bytes flipped = good;
  flipped[40] ^= 1;
  EXPECT_TRUE(decode_branch_catalog_bytes(flipped).error().is<StorageFormatError::ChecksumMismatch>());
  // A newer version whose checksum fails is damage, not a newer writer.
  Bytes newer_but_damaged = good;
  // The trailer stays stale here. The resealed version 2 in the table does report a newer version,
  // so the checksum has to be verified before the version is believed.
  newer_but_damaged[4] = 2;
  EXPECT_TRUE(decode_branch_catalog_bytes(newer_but_damaged).error().is<StorageFormatError::ChecksumMismatch>());
}

TEST(PendingReleasesFormat, IdentityRulesAndRoundTrip) {
  // Identities must strictly ascend, be 1 to 256 bytes long and hold no slash or NUL. The explicit
  // length in the fourth case keeps the NUL, at which the string would otherwise end.
  const struct {
    std::vector<std::string> identities;
    std::string message;
  } cases[] = {
      {{"b", "a"}, "pending_releases_entry.released_tables_order value is invalid"},
      {{"a", "a"}, "pending_releases_entry.released_tables_order value is invalid"},
      {{"a/b"}, "pending_releases_entry.released_table_identity value is invalid"},
      {{std::string("a\0", 2)}, "pending_releases_entry.released_table_identity value is invalid"},
      {{""}, "pending_releases_entry.released_table_identity_len length is invalid"},
      {{std::string(257, 'x')}, "pending_releases_entry.released_table_identity_len length is invalid"},
  };
  for (const auto& c : cases) {
    auto checked = validate_released_table_identities(c.identities);
    ASSERT_FALSE(checked.has_value()) << c.message;
    EXPECT_EQ(checked.error().message(), c.message);
  }
  EXPECT_TRUE(validate_released_table_identities({"a", "ab", "b", std::string(256, 'z')}).has_value());
  std::vector<std::string> too_many;
  // Starting at 100000 gives each name six digits, so text order matches number order and the list
  // fails on its count alone.
  for (int i = 0; i < 4097; ++i) too_many.push_back(std::to_string(100000 + i));
  EXPECT_EQ(validate_released_table_identities(too_many).error().message(),
            "pending_releases_entry.released_tables_count length is invalid");

  EXPECT_EQ(build_pending_releases_manifest(catalog_database(), 0, {}).error().message(),
            "pending_releases_manifest_sequence value is invalid");
  EXPECT_EQ(build_pending_releases_manifest(catalog_database(), 1, {{catalog_branch(3), {"a"}}, {catalog_branch(2), {"b"}}})
                .error()
                .message(),
            "pending_releases_entries_order value is invalid");

  auto manifest = build_pending_releases_manifest(catalog_database(), 4, {{catalog_branch(2), {"t1", "t2"}}, {catalog_branch(3), {}}});
  ASSERT_TRUE(manifest.has_value());
  auto bytes = encode_pending_releases(*manifest);
  // An entry is a 16-byte id and a 4-byte count, then a 4-byte length and the text for each
  // identity. That makes 32 bytes for branch 2 and 20 for branch 3, whose empty list is valid, so
  // 92 in total.
  ASSERT_EQ(bytes->size(), 40u + (16 + 4 + 4 + 2 + 4 + 2) + (16 + 4));
  EXPECT_EQ(text_of(BytesView(*bytes).first(4)), "VMPR");
  EXPECT_EQ(*decode_pending_releases_bytes(*bytes), *manifest);
  EXPECT_EQ(encode_pending_releases(PendingReleasesManifest{catalog_database(), 1, {}})->size(), kEmptyPendingReleasesBytes);

  Bytes unordered = *bytes;
  // The first identity's text starts at 60, after the header, branch id, count and length. The
  // decoder applies the writer's order rule again to what it reads.
  unordered[36 + 16 + 4 + 4] = 't';
  unordered[36 + 16 + 4 + 4 + 1] = '3';  // "t3" before "t2"
  reseal(unordered);
  EXPECT_EQ(decode_pending_releases_bytes(unordered).error().message(),
            "pending_releases_entry.released_tables_order value is invalid");
  Bytes not_text = *bytes;
  // 0xFF cannot occur in UTF-8. It also sorts after "t2", so the expected message shows that a bad
  // value is reported ahead of a bad order.
  not_text[36 + 16 + 4 + 4] = 0xFF;
  reseal(not_text);
  EXPECT_EQ(decode_pending_releases_bytes(not_text).error().message(),
            "pending_releases_entry.released_table_identity value is invalid");
}

class ManifestObjectsTest : public TemporaryDirectoryTest {};

TEST_F(ManifestObjectsTest, CatalogAndPendingReleasesPublishDurablyAndLoadBack) {
  // Loading has two layers: the outer result carries errors, the inner optional tells whether the
  // object exists. A missing object is a success with nothing in it, hence the double dereferences
  // below.
  EXPECT_FALSE(load_branch_catalog(*backend_)->has_value());
  EXPECT_FALSE(load_pending_releases(*backend_)->has_value());

  BranchCatalogManifest catalog{catalog_database(), 1, {plain_entry(2)}};
  auto published = write_branch_catalog_object(*backend_, catalog);
  ASSERT_TRUE(published.has_value()) << published.error().message();
  EXPECT_EQ(published->outcome.object.text(), "manifest/branch-catalog");
  EXPECT_EQ(published->outcome.durability, PublishDurability::Durable);
  catalog.sequence = 2;
  catalog.entries.push_back(full_entry(3));
  ASSERT_TRUE(write_branch_catalog_object(*backend_, catalog));
  EXPECT_EQ(**load_branch_catalog(*backend_), catalog);

  // Sequence 0 fails while encoding, before anything is published, so the stored catalog must
  // still be sequence 2 afterwards.
  auto refused = write_branch_catalog_object(*backend_, BranchCatalogManifest{catalog_database(), 0, {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "failed to encode branch catalog manifest manifest/branch-catalog: "
            "branch_catalog_manifest_sequence value is invalid");
  EXPECT_EQ((*load_branch_catalog(*backend_))->sequence, 2u);

  auto pending = build_pending_releases_manifest(catalog_database(), 1, {{catalog_branch(2), {"t1"}}});
  ASSERT_TRUE(write_pending_releases_object(*backend_, *pending));
  EXPECT_EQ(**load_pending_releases(*backend_), *pending);

  // A damaged catalog is a decode error naming the object, never "no catalog".
  const fs::path file = root_ / "manifest" / "branch-catalog.object@";
  // Edits the backend's file directly, since writing through the service would compute a fitting
  // checksum again. Byte 40 lies in the first entry's branch id.
  std::string bytes = read_file(file);
  bytes[40] ^= 1;
  write_file(file, bytes);
  auto damaged = load_branch_catalog(*backend_);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(damaged.error().is<ManifestServiceError::Decode>());
  EXPECT_EQ(damaged.error().message().rfind("failed to decode branch catalog manifest manifest/branch-catalog: ", 0),
            0u);
}

TEST_F(ManifestObjectsTest, BranchTableManifestsAndTheTablesListing) {
  EXPECT_FALSE(read_branch_table_manifest(*backend_, catalog_branch(2))->has_value());

  auto manifest = new_table_manifest_checked(catalog_branch(2), 1, 1, {}, {}, {}, false);
  ASSERT_TRUE(manifest.has_value());
  // A manifest carries its own branch id, which must match the branch it is published for. The
  // check precedes the write, so not even the tables directory appears.
  auto wrong = publish_branch_table_manifest(*backend_, catalog_branch(3), *manifest);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "table manifest object tables/" + catalog_branch(3).to_string() +
                                         "/manifest has invalid recovery fact branch_id");
  EXPECT_FALSE(fs::exists(root_ / "tables"));

  auto published = publish_branch_table_manifest(*backend_, catalog_branch(2), *manifest);
  ASSERT_TRUE(published.has_value()) << published.error().message();
  EXPECT_EQ(**read_branch_table_manifest(*backend_, catalog_branch(2)), *manifest);

  // A manifest stored under another branch's name is refused on read.
  auto other = new_table_manifest_checked(catalog_branch(4), 1, 1, {}, {}, {}, false);
  // Goes to the backend directly, because publish_branch_table_manifest would refuse branch 4's
  // manifest under branch 5's name.
  ASSERT_TRUE(backend_->publish_object(*table_manifest_object_name(catalog_branch(5).to_string()),
                                       *encode_table_manifest(*other), PublishMode::Create));
  EXPECT_TRUE(read_branch_table_manifest(*backend_, catalog_branch(5)).error().is<ManifestServiceError::InvalidRecoveryFact>());
  ASSERT_TRUE(backend_->delete_object(*table_manifest_object_name(catalog_branch(5).to_string())));

  // The data object holds just the text "table", yet the listing succeeds: it returns data objects
  // without a manifest and branch manifests decoded.
  ASSERT_TRUE(backend_->write_object(*table_data_object_name(catalog_branch(2).to_string(), 0, "t1"), bytes_of("table")));
  auto listed = list_table_objects(*backend_);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ref.kind, TableObjectRef::Kind::TableData);
  EXPECT_FALSE((*listed)[0].manifest.has_value());
  EXPECT_EQ((*listed)[1].ref.kind, TableObjectRef::Kind::BranchManifest);
  EXPECT_EQ((*listed)[1].manifest, *manifest);

  // Removal succeeds whether or not the manifest is there, so a caller may repeat it.
  ASSERT_TRUE(remove_branch_table_manifest(*backend_, catalog_branch(2)));
  ASSERT_TRUE(remove_branch_table_manifest(*backend_, catalog_branch(2)));  // already gone
  EXPECT_FALSE(read_branch_table_manifest(*backend_, catalog_branch(2))->has_value());
}

}  // namespace
}  // namespace velmor::storage
