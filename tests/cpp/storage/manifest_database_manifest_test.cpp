/*
 * Tests the database manifest from its bytes up to the decision an opener makes about a directory.
 * The format tests compare the encoder and decoder with bytes laid out by hand. The service tests
 * run updates through DatabaseManifestWriter, which reads the stored manifest, changes one part
 * and publishes the whole again, also under concurrent threads and a killed process. The open
 * tests cover creating, reloading and refusing a manifest. ScriptedBackend sits between the code
 * under test and the real directory backend to bend publication outcomes or let another opener in
 * first.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "directory_test_support.h"
#include "storage/names/object_layout.h"
#include "storage/base/byte_io.h"
#include "storage/manifest/database_manifest.h"
#include "storage/manifest/database_manifest_open.h"
#include "storage/manifest/database_manifest_service.h"
#include "wait_until.h"

namespace velmor::storage {
namespace {

namespace fs = std::filesystem;

// Consecutive byte values, so a shifted or reversed copy of the id would show, and two different
// seeds give ids that differ in each byte.
DatabaseId database_id_of(std::uint8_t seed) {
  DatabaseId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

DatabaseManifest full_manifest() {
  DatabaseManifest m;
  m.database_id = database_id_of(1);
  m.codec_id = "identity";
  m.active_wal_segment = 9;
  m.snapshot_watermark = 70;
  m.snapshot_id = 3;
  m.flushed_through_commit_id = 65;
  return m;
}

// Bytes laid out by hand, with a version, codec and four fields of choice,
// ending with a correct CRC.
Bytes raw_manifest(std::uint32_t version, std::string_view codec, std::uint64_t active, std::uint64_t watermark,
                   std::uint64_t snapshot, std::uint64_t flushed, std::size_t extra = 0) {
  // Built without the encoder, which refuses values the decoder tests need, such as an empty codec
  // or active segment 0. In the three fields after the active segment, zero is the stored form of
  // "not set".
  Bytes out = bytes_of("VMRM");
  put_u32_le(out, version);
  const DatabaseId id = database_id_of(1);
  put_bytes(out, id);
  put_u32_le(out, static_cast<std::uint32_t>(codec.size()));
  put_bytes(out, view_of(codec));
  put_u64_le(out, active);
  put_u64_le(out, watermark);
  put_u64_le(out, snapshot);
  put_u64_le(out, flushed);
  // The extra bytes go in ahead of the CRC and are covered by it, so the decoder meets them as
  // trailing bytes and not as a checksum failure.
  out.insert(out.end(), extra, 0);
  append_crc32(out);
  return out;
}

TEST(DatabaseManifestFormat, BytesFollowTheLayoutAndRoundTrip) {
  const DatabaseManifest m = full_manifest();
  auto bytes = encode_database_manifest(m);
  ASSERT_TRUE(bytes.has_value());
  // The fixed parts are magic 4, version 4, id 16, codec length 4, four numbers 32 and CRC 4,
  // together 64. The codec text sits in the middle, so the offsets from 36 on hold just for an
  // 8-byte codec such as "identity".
  ASSERT_EQ(bytes->size(), 64u + 8u);
  EXPECT_EQ(text_of(BytesView(*bytes).first(4)), "VMRM");
  EXPECT_EQ(get_u32_le(bytes->data() + 4), 3u);
  EXPECT_TRUE(std::equal(m.database_id.begin(), m.database_id.end(), bytes->begin() + 8));
  EXPECT_EQ(get_u32_le(bytes->data() + 24), 8u);
  EXPECT_EQ(text_of(BytesView(*bytes).subspan(28, 8)), "identity");
  EXPECT_EQ(get_u64_le(bytes->data() + 36), 9u);
  EXPECT_EQ(get_u64_le(bytes->data() + 44), 70u);
  EXPECT_EQ(get_u64_le(bytes->data() + 52), 3u);
  EXPECT_EQ(get_u64_le(bytes->data() + 60), 65u);
  EXPECT_EQ(get_u32_le(bytes->data() + 68), crc32_of(BytesView(*bytes).first(68)));
  // Compares with the hand-made bytes as well, because a round trip alone would not notice an
  // encoder and a decoder that share the same mistake.
  EXPECT_EQ(*bytes, raw_manifest(3, "identity", 9, 70, 3, 65));
  EXPECT_EQ(*decode_database_manifest(*bytes), m);

  // A new manifest starts at WAL segment 1, as 0 is refused. Its three unset fields are written as
  // zeros and must come back unset, not as zero values.
  DatabaseManifest bare = *new_database_manifest(database_id_of(5), "c");
  EXPECT_EQ(bare.active_wal_segment, 1u);
  auto bare_bytes = encode_database_manifest(bare);
  ASSERT_EQ(bare_bytes->size(), 65u);
  auto back = decode_database_manifest(*bare_bytes);
  EXPECT_FALSE(back->snapshot_id || back->snapshot_watermark || back->flushed_through_commit_id);

  // A version-1 object reads with its version and is written back as 3.
  auto v1 = decode_database_manifest(raw_manifest(1, "identity", 2, 0, 0, 0));
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->format_version, 1u);
  // The decoder keeps the version it found, so a caller can tell that an object is old. The
  // encoder writes 3 whatever format_version holds.
  EXPECT_EQ(decode_database_manifest(*encode_database_manifest(*v1))->format_version, 3u);
}

TEST(DatabaseManifestFormat, DecoderRefusesDamagedBytes) {
  const Bytes future = raw_manifest(4, "identity", 1, 0, 0, 0);
  Bytes flipped = raw_manifest(3, "identity", 1, 0, 0, 0);
  flipped[40] ^= 0x01;
  Bytes bad_magic = raw_manifest(3, "identity", 1, 0, 0, 0);
  // The CRC is not recomputed, so it is wrong as well. The expected message is still about the
  // magic, which means the magic is checked ahead of the checksum.
  bad_magic[0] = 'X';
  const Bytes long_codec = raw_manifest(3, std::string(257, 'a'), 1, 0, 0, 0);
  // Versions 1 and 3 are readable, while 0 and 2 are both reported as pre-V1. The 63-byte case is
  // one short of the fixed parts, and the case with one extra byte is sealed correctly but longer
  // than its fields. An embedded NUL in the codec gets the same error as bytes that are not UTF-8.
  // A watermark of 7 without a snapshot id breaks the rule that the two are set together.
  const struct {
    Bytes bytes;
    std::string message;
  } cases[] = {
      {Bytes(63, 0), "database_manifest needs 64 bytes; found 63"},
      {bad_magic, "database_manifest magic is invalid"},
      {raw_manifest(2, "identity", 1, 0, 0, 0), "database_manifest version 2 is pre-V1"},
      {raw_manifest(0, "identity", 1, 0, 0, 0), "database_manifest version 0 is pre-V1"},
      {future, "database_manifest version 4 is newer than supported version 3"},
      {raw_manifest(3, "identity", 1, 0, 0, 0, 1), "database_manifest has 1 trailing bytes"},
      {raw_manifest(3, "", 1, 0, 0, 0), "codec_id length is invalid"},
      {long_codec, "codec_id length is invalid"},
      {raw_manifest(3, std::string("a\0b", 3), 1, 0, 0, 0), "codec_id is not valid UTF-8"},
      {raw_manifest(3, "\xff", 1, 0, 0, 0), "codec_id is not valid UTF-8"},
      {raw_manifest(3, "identity", 0, 0, 0, 0), "active_wal_segment value is invalid"},
      {raw_manifest(3, "identity", 1, 7, 0, 0), "snapshot_recovery_pair value is invalid"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_database_manifest(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.message;
    EXPECT_EQ(decoded.error().message(), c.message);
  }
  auto crc = decode_database_manifest(flipped);
  ASSERT_FALSE(crc.has_value());
  EXPECT_TRUE(crc.error().is<StorageFormatError::ChecksumMismatch>());
  // A version byte flipped upward fails the checksum: damage, not a newer writer.
  Bytes newer_but_damaged = raw_manifest(3, "identity", 1, 0, 0, 0);
  newer_but_damaged[4] = 4;
  EXPECT_TRUE(decode_database_manifest(newer_but_damaged).error().is<StorageFormatError::ChecksumMismatch>());
}

TEST(DatabaseManifestFormat, EncoderChecksBeforeWriting) {
  DatabaseManifest m = full_manifest();
  // 256 bytes is the longest codec id accepted; the first case below goes one past it.
  m.codec_id = std::string(256, 'c');
  EXPECT_TRUE(encode_database_manifest(m).has_value());
  // Assigning 0 to an optional makes it present with value zero. That is refused because zero on
  // disk means "not set", and the field would be lost on reading back. The case with snapshot_id 0
  // also clears the watermark, yet the zero is what gets reported, so single values are checked
  // ahead of the pair.
  const struct {
    void (*change)(DatabaseManifest&);
    std::string message;
  } cases[] = {
      {[](DatabaseManifest& x) { x.codec_id = std::string(257, 'c'); }, "codec_id length is invalid"},
      {[](DatabaseManifest& x) { x.codec_id.clear(); }, "codec_id length is invalid"},
      {[](DatabaseManifest& x) { x.codec_id = std::string("a\0", 2); }, "codec_id is not valid UTF-8"},
      {[](DatabaseManifest& x) { x.active_wal_segment = 0; }, "active_wal_segment value is invalid"},
      {[](DatabaseManifest& x) { x.snapshot_watermark = 0; }, "snapshot_watermark value is invalid"},
      {[](DatabaseManifest& x) { x.snapshot_id = 0; x.snapshot_watermark.reset(); }, "snapshot_id value is invalid"},
      {[](DatabaseManifest& x) { x.snapshot_id.reset(); }, "snapshot_recovery_pair value is invalid"},
  };
  for (const auto& c : cases) {
    DatabaseManifest changed = full_manifest();
    c.change(changed);
    auto encoded = encode_database_manifest(changed);
    ASSERT_FALSE(encoded.has_value()) << c.message;
    EXPECT_EQ(encoded.error().message(), c.message);
  }
  EXPECT_FALSE(new_database_manifest(database_id_of(1), std::string(257, 'c')).has_value());
}

// A directory backend whose publications can be made to misreport or to
// race another opener, for the checks callers run on outcomes.
class ScriptedBackend final : public ObjectBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<LocalBackend> inner) : inner_(std::move(inner)) {}

  // Added to the size reported for a successful publication; the stored object itself keeps its
  // right length. The arithmetic is unsigned.
  std::uint64_t size_skew = 0;
  bool report_non_durable = false;
  // Runs just before a Create publication is passed on, which is the moment when another opener
  // could still win. Left empty, it does nothing.
  std::function<void()> before_create;

  CapabilityMask capabilities() const override { return inner_->capabilities(); }
  std::expected<Bytes, BackendError> read_object(const ObjectName& n) const override { return inner_->read_object(n); }
  std::expected<Bytes, BackendError> read_range(const ObjectName& n, std::uint64_t o, std::uint64_t l) const override {
    return inner_->read_range(n, o, l);
  }
  std::expected<BackendMetadata, BackendError> write_object(const ObjectName& n, BytesView b) override {
    return inner_->write_object(n, b);
  }
  std::expected<DeleteOutcome, DeleteError> delete_object(const ObjectName& n) override { return inner_->delete_object(n); }
  std::expected<std::vector<ObjectName>, BackendError> list_prefix(const ObjectPrefix& p) const override {
    return inner_->list_prefix(p);
  }
  std::expected<BackendMetadata, BackendError> object_metadata(const ObjectName& n) const override {
    return inner_->object_metadata(n);
  }
  // Publishes for real first and changes the reported outcome afterwards, so the object is in
  // place even when the caller is led to reject the result. A failed publication is returned as it
  // came.
  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b, PublishMode mode) override {
    if (mode == PublishMode::Create && before_create) before_create();
    auto outcome = inner_->publish_object(n, b, mode);
    if (outcome) {
      outcome->metadata.size_bytes += size_skew;
      if (report_non_durable) outcome->durability = PublishDurability::NonDurable;
    }
    return outcome;
  }

 private:
  std::shared_ptr<LocalBackend> inner_;
};

class DatabaseManifestServiceTest : public TemporaryDirectoryTest {
 protected:
  // Returns the names a listing reports, which can be fewer than the files in the directory, since
  // listings skip temporary files.
  std::vector<std::string> texts_under(const std::string& text) const {
    std::vector<std::string> out;
    const auto listed = backend_->list_prefix(prefix(text));
    for (const auto& n : *listed) out.push_back(n.text());
    return out;
  }
};

TEST_F(DatabaseManifestServiceTest, ReadPublishAndInitialCreation) {
  // The two readers treat absence differently: read_database_manifest succeeds with an empty
  // optional, while load_current_database_manifest, for callers that need a manifest, returns an
  // error.
  auto none = read_database_manifest(*backend_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto missing = load_current_database_manifest(*backend_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "database manifest object manifest/current is missing");

  auto first = publish_initial_database_manifest(*backend_, database_id_of(1), "identity");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->object.text(), "manifest/current");
  EXPECT_EQ(first->outcome.durability, PublishDurability::Durable);
  EXPECT_EQ(first->manifest.active_wal_segment, 1u);

  // Initial creation must not overwrite. The second call carries another id, so reading back id 1
  // proves that the first manifest survived.
  auto second = publish_initial_database_manifest(*backend_, database_id_of(2), "identity");
  ASSERT_FALSE(second.has_value());
  const auto* publish = second.error().get_if<ManifestServiceError::Publish>();
  ASSERT_NE(publish, nullptr);
  EXPECT_EQ(publish->source.kind(), PublishErrorKind::PreconditionFailed);
  EXPECT_EQ(load_current_database_manifest(*backend_)->database_id, database_id_of(1));

  // A manifest is already stored, yet the error is Encode and not Publish, so encoding comes ahead
  // of the attempt to publish.
  auto bad_codec = publish_initial_database_manifest(*backend_, database_id_of(2), std::string(257, 'c'));
  ASSERT_FALSE(bad_codec.has_value());
  EXPECT_TRUE(bad_codec.error().is<ManifestServiceError::Encode>());
}

TEST_F(DatabaseManifestServiceTest, PublicationChecksWhatTheBackendReports) {
  auto scripted = std::make_shared<ScriptedBackend>(backend_);
  scripted->size_skew = 1;
  auto skewed = publish_initial_database_manifest(*scripted, database_id_of(1), "identity");
  ASSERT_FALSE(skewed.has_value());
  EXPECT_EQ(skewed.error().message(),
            "database manifest object manifest/current has invalid publish metadata size_bytes");
  scripted->size_skew = 0;
  scripted->report_non_durable = true;
  DatabaseManifestWriter writer(scripted);
  // The skewed publication above was reported as failed but did store its manifest, and this
  // update builds on it. A result that is not durable must be an error even though the write
  // itself went through.
  auto non_durable = publish_manifest_active_wal_segment(writer, 2);
  ASSERT_FALSE(non_durable.has_value());
  EXPECT_EQ(non_durable.error().message(),
            "database manifest object manifest/current has invalid publish metadata durability");
}

TEST_F(DatabaseManifestServiceTest, UpdatesApplyToTheStoredManifest) {
  ASSERT_TRUE(publish_initial_database_manifest(*backend_, database_id_of(1), "identity"));
  DatabaseManifestWriter writer(backend_);

  // Zero is refused for each of these values before publication, and the message names the
  // offending field.
  EXPECT_EQ(record_flushed_through_commit(writer, 0).error().message(),
            "database manifest object manifest/current has invalid recovery fact flushed_through_commit_id");
  EXPECT_EQ(publish_manifest_active_wal_segment(writer, 0).error().message(),
            "database manifest object manifest/current has invalid recovery fact active_wal_segment");
  EXPECT_EQ(record_snapshot_recovery_pair(writer, 0, 5, true, 5).error().message(),
            "database manifest object manifest/current has invalid recovery fact snapshot_id");

  ASSERT_TRUE(record_flushed_through_commit(writer, 40));
  ASSERT_TRUE(publish_manifest_active_wal_segment(writer, 4));
  // The last two arguments offer a flushed commit id along with the snapshot. With the flag true,
  // 30 is offered but the stored 40 is higher and stays.
  auto pair = record_snapshot_recovery_pair(writer, 2, 35, true, 30);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->manifest.flushed_through_commit_id, 40u);  // never lowered by a snapshot
  EXPECT_EQ(pair->manifest.active_wal_segment, 4u);
  // With the flag false, 90 is not taken although it is above 40. The snapshot id and watermark
  // still move to 3 and 50.
  auto kept = record_snapshot_recovery_pair(writer, 3, 50, false, 90);
  EXPECT_EQ(kept->manifest.flushed_through_commit_id, 40u);
  // Recording a flushed commit directly sets the value as given and may lower it, unlike the
  // snapshot path above.
  auto lowered = record_flushed_through_commit(writer, 10);
  EXPECT_EQ(lowered->manifest.flushed_through_commit_id, 10u);

  const DatabaseManifest stored = *load_current_database_manifest(*backend_);
  EXPECT_EQ(stored.snapshot_id, 3u);
  EXPECT_EQ(stored.snapshot_watermark, 50u);
  EXPECT_EQ(stored.active_wal_segment, 4u);
  EXPECT_EQ(stored.flushed_through_commit_id, 10u);

  // A caller's admission sees the stored manifest first; its refusal is
  // returned and nothing is published.
  std::optional<std::uint64_t> seen;
  auto refused = record_flushed_through_commit(writer, 60, [&](const DatabaseManifest& manifest)
                                                   -> std::expected<void, ManifestServiceError> {
    seen = manifest.flushed_through_commit_id;
    return std::unexpected(ManifestServiceError{ManifestServiceError::InvalidRecoveryFact{
        ManifestRole::Database, database_manifest_object_name(), "flushed_through_commit_id"}});
  });
  ASSERT_FALSE(refused.has_value());
  // The callback saw 10, the stored value, and not the 60 being proposed. It can therefore compare
  // the update with what is on disk.
  EXPECT_EQ(seen, 10u);
  EXPECT_EQ(load_current_database_manifest(*backend_)->flushed_through_commit_id, 10u);
  auto admitted = record_flushed_through_commit(
      writer, 60, [](const DatabaseManifest&) -> std::expected<void, ManifestServiceError> { return {}; });
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(load_current_database_manifest(*backend_)->flushed_through_commit_id, 60u);
}

// Two writers changing different fields at once: each change is applied to
// the manifest read under the writer's lock, so neither is lost.
TEST_F(DatabaseManifestServiceTest, ConcurrentUpdatesLoseNothing) {
  ASSERT_TRUE(publish_initial_database_manifest(*backend_, database_id_of(1), "identity"));
  // Both threads share this one writer, whose lock has to span the read, the change and the
  // publication. Otherwise one thread could publish a manifest that still holds the other's old
  // value.
  DatabaseManifestWriter writer(backend_);
  constexpr std::uint64_t kSteps = 60;
  std::thread segments([&] {
    // Starts at 2 because creation already stored segment 1. A failed assertion returns from this
    // lambda alone, so the other thread runs on and both joins are still reached.
    for (std::uint64_t s = 2; s <= kSteps; ++s) ASSERT_TRUE(publish_manifest_active_wal_segment(writer, s));
  });
  std::thread flushes([&] {
    for (std::uint64_t c = 1; c <= kSteps; ++c) ASSERT_TRUE(record_flushed_through_commit(writer, c));
  });
  segments.join();
  flushes.join();
  // Each field was written by one thread in ascending order, so both must end at 60.
  const DatabaseManifest stored = *load_current_database_manifest(*backend_);
  EXPECT_EQ(stored.active_wal_segment, kSteps);
  EXPECT_EQ(stored.flushed_through_commit_id, kSteps);
}

TEST_F(DatabaseManifestServiceTest, ReconcileRewritesAVersionOneManifestOnce) {
  DatabaseManifestWriter writer(backend_);
  // The result tells whether a rewrite took place. With nothing stored it is false and no manifest
  // is created.
  EXPECT_EQ(*reconcile_database_manifest_at_open(writer), false);  // nothing stored
  // Published as raw bytes because the encoder cannot produce version 1. The flushed commit id 7
  // must survive the rewrite.
  ASSERT_TRUE(backend_->publish_object(database_manifest_object_name(), raw_manifest(1, "identity", 2, 0, 0, 7),
                                       PublishMode::Create));
  EXPECT_EQ(*reconcile_database_manifest_at_open(writer), true);
  const DatabaseManifest stored = *load_current_database_manifest(*backend_);
  EXPECT_EQ(stored.format_version, 3u);
  EXPECT_EQ(stored.flushed_through_commit_id, 7u);
  EXPECT_EQ(*reconcile_database_manifest_at_open(writer), false);
}

// A process killed while it keeps replacing the manifest leaves either the
// old or the new object, never a torn one; the temporary file it may leave is
// skipped by listings and removed by the next open.
TEST_F(DatabaseManifestServiceTest, KilledWriterNeverLeavesATornManifest) {
  ASSERT_TRUE(publish_initial_database_manifest(*backend_, database_id_of(1), "identity"));
  for (int trial = 0; trial < 3; ++trial) {
    // The files carry over from one trial to the next, so the value to wait for is whatever
    // differs from the one found here, which is unset in the first trial.
    const std::optional<std::uint64_t> before = load_current_database_manifest(*backend_)->flushed_through_commit_id;
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child loops until it is killed. If an update fails it leaves through _exit, which
      // skips destructors and exit handlers; a normal exit would run the parent's test teardown in
      // the child as well.
      DatabaseManifestWriter writer(backend_);
      for (std::uint64_t c = 1;; ++c) {
        if (!record_flushed_through_commit(writer, c)) ::_exit(3);
      }
    }
    // Killed once it is seen replacing the manifest, at whatever step of a
    // replacement it then is.
    testing::wait_until([&] {
      // A failed load counts as "not yet", so the wait ends just when a complete manifest with a
      // new value has been read.
      auto stored = load_current_database_manifest(*backend_);
      return stored && stored->flushed_through_commit_id != before;
    });
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Tells death by signal from the child's own _exit(3), which would mean that an update had
    // failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

    auto stored = load_current_database_manifest(*backend_);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(stored->database_id, database_id_of(1));
    EXPECT_EQ(texts_under("manifest/"), std::vector<std::string>{"manifest/current"});
    // Taking the writer lock is the step that clears leftovers, so the files are counted after it.
    // The count walks the directory itself, because a listing would hide a leftover temporary
    // file.
    auto lock = backend_->acquire_writer_lock(writer_lock_object_name());
    ASSERT_TRUE(lock.has_value());
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "manifest")) ++files;
    EXPECT_EQ(files, 1u);
  }
}

class ManifestOpenTest : public TemporaryDirectoryTest {
 protected:
  // Asks for the codec and leaves both ids open, so any stored id is accepted and a new database
  // gets a random one.
  DatabaseManifestRequest request() const { return DatabaseManifestRequest{"identity", std::nullopt, std::nullopt}; }
};

TEST_F(ManifestOpenTest, FreshDirectoryGetsARandomIdentityKeptAcrossOpens) {
  auto created = load_or_create_database_manifest(*backend_, request());
  ASSERT_TRUE(created.has_value());
  EXPECT_FALSE(created->existed);
  EXPECT_EQ(created->manifest.active_wal_segment, 1u);
  EXPECT_EQ(created->manifest.codec_id, "identity");
  EXPECT_NE(created->manifest.database_id, DatabaseId{});

  auto reopened = load_or_create_database_manifest(*backend_, request());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_TRUE(reopened->existed);
  EXPECT_EQ(reopened->manifest.database_id, created->manifest.database_id);

  // A second directory must get an id of its own, which shows that the id is drawn for each
  // database and not fixed.
  LocalBackend other(base_ / "other");
  auto second_db = load_or_create_database_manifest(other, request());
  EXPECT_NE(second_db->manifest.database_id, created->manifest.database_id);
}

TEST_F(ManifestOpenTest, OnlyUnprobedFamiliesStillMeanAFreshDirectory) {
  // Temporary objects, timeline objects and the writer lock do not count as signs of an existing
  // database, so a manifest is still created.
  ASSERT_TRUE(backend_->write_object(name("tmp/x"), bytes_of("t")));
  ASSERT_TRUE(backend_->write_object(name("timeline/0000000000000001/0000000000000001"), bytes_of("t")));
  ASSERT_TRUE(backend_->acquire_writer_lock(writer_lock_object_name()));
  auto created = load_or_create_database_manifest(*backend_, request());
  ASSERT_TRUE(created.has_value());
  EXPECT_FALSE(created->existed);
}

TEST_F(ManifestOpenTest, MissingManifestBesideDurableObjectsIsRefused) {
  // One WAL segment is enough to show that a database was here. Creating a new manifest beside it
  // would give old data a new identity.
  ASSERT_TRUE(backend_->write_object(name("wal/0000000000000001"), bytes_of("segment")));
  auto refused = load_or_create_database_manifest(*backend_, request());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "corruption.lifecycle.recovery_corruption");
  EXPECT_EQ(refused.error().message(), "recovery found corrupt durable state: database manifest is missing while durable objects exist");
  // The lifecycle error keeps the manifest error as its source, so the general message and the
  // exact cause can both be reported.
  ASSERT_NE(refused.error().source(), nullptr);
  EXPECT_EQ(refused.error().source()->message(), "database manifest object manifest/current is missing");
  EXPECT_FALSE(fs::exists(root_ / "manifest"));
}

// A damaged manifest is an error, never a reason to start a new database.
TEST_F(ManifestOpenTest, DamagedManifestIsRefusedAndLeftAsItWas) {
  auto created = load_or_create_database_manifest(*backend_, request());
  ASSERT_TRUE(created.has_value());
  const fs::path file = root_ / "manifest" / "current.object@";
  const std::string original = read_file(file);
  // Byte 30 lies inside the codec text, so length and magic stay right and the checksum catches
  // the change. The other two cases are too short for the fixed 64 bytes. An empty file is damage
  // too, not a missing manifest.
  const struct {
    std::string bytes;
    std::string source;
  } cases[] = {
      {[&] { std::string s = original; s[30] ^= 1; return s; }(), "checksum mismatch"},
      {original.substr(0, 20), "needs 64 bytes; found 20"},
      {std::string(), "needs 64 bytes; found 0"},
  };
  for (const auto& c : cases) {
    write_file(file, c.bytes);
    auto refused = load_or_create_database_manifest(*backend_, request());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "corruption.lifecycle.recovery_corruption");
    EXPECT_EQ(refused.error().message(),
              "recovery found corrupt durable state: database manifest failed to decode while opening the database");
    ASSERT_NE(refused.error().source(), nullptr);
    EXPECT_NE(refused.error().source()->message().find(c.source), std::string::npos)
        << refused.error().source()->message();
    // The refused open must leave the damaged bytes exactly as they were, so that nothing
    // recoverable is overwritten.
    EXPECT_EQ(read_file(file), c.bytes);
  }
}

TEST_F(ManifestOpenTest, CreationRaceLoadsTheWinnersManifest) {
  auto scripted = std::make_shared<ScriptedBackend>(backend_);
  scripted->before_create = [&] {
    scripted->before_create = nullptr;
    // Publishes through backend_ and not through the scripted wrapper, so the rival manifest is
    // stored with an unaltered outcome.
    ASSERT_TRUE(publish_initial_database_manifest(*backend_, database_id_of(9), "identity"));
  };
  // The loader finds no manifest and tries to create one, but the hook stores id 9 just before
  // that, so the creation fails its precondition. The loader must then read the winner's manifest
  // and report that it existed, not return its own id or an error.
  auto loaded = load_or_create_database_manifest(*scripted, request());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->existed);
  EXPECT_EQ(loaded->manifest.database_id, database_id_of(9));
}

TEST_F(ManifestOpenTest, IdentityIsCheckedIdFirst) {
  DatabaseManifestRequest fixed = request();
  // With an id given for creation the new manifest takes it in place of a random one, which fixes
  // the value compared below.
  fixed.new_database_id = database_id_of(1);
  auto created = load_or_create_database_manifest(*backend_, fixed);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->manifest.database_id, database_id_of(1));

  EXPECT_TRUE(check_database_manifest_identity(created->manifest, request()).has_value());
  // Both the codec and the id are wrong here. The expected message speaks of the id, so that is
  // compared first.
  DatabaseManifestRequest both = {"other", database_id_of(2), std::nullopt};
  auto mismatch = check_database_manifest_identity(created->manifest, both);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().code(), "invalid_argument.lifecycle.open_plan");
  EXPECT_NE(mismatch.error().message().find("database manifest id does not match durable open request"),
            std::string::npos);
  // The id matches this time, which lets the codec check be reached. The comparison is exact:
  // "Identity" is not "identity".
  DatabaseManifestRequest codec = {"Identity", database_id_of(1), std::nullopt};
  EXPECT_NE(check_database_manifest_identity(created->manifest, codec)
                .error()
                .message()
                .find("database manifest codec does not match durable open request"),
            std::string::npos);
}

}  // namespace
}  // namespace velmor::storage
