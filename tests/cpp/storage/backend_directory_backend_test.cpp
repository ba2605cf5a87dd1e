#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "storage/backend/directory_backend.h"
#include "storage/format/object_size_bounds.h"
#include "storage/format/table_manifest.h"
#include "storage/backend/directory_files.h"
#include "storage/names/object_layout.h"
#include "storage/backend/object_publication.h"
#include "storage/backend/read_handle_cache.h"
#include "directory_test_support.h"

namespace velmor::storage {
namespace {

namespace fs = std::filesystem;

using DirectoryBackendTest = TemporaryDirectoryTest;

std::vector<std::string> texts(const std::vector<ObjectName>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(n.text());
  return out;
}

TEST_F(DirectoryBackendTest, PublishesDurablyUnderTheObjectFileAndListsIt) {
  EXPECT_EQ(backend_->capabilities(), 0x1A7Fu);
  const auto bytes = bytes_of("manifest-bytes");
  auto outcome = publish_object_durably(*backend_, name("manifest/current"), bytes, PublishMode::Create);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->durability, PublishDurability::Durable);
  EXPECT_TRUE(verify_object_metadata(name("manifest/current"), bytes.size(), *outcome).has_value());

  EXPECT_EQ(read_file(root_ / "manifest" / "current.object@"), "manifest-bytes");
  EXPECT_EQ(texts(*backend_->list_prefix(prefix("manifest/"))), std::vector<std::string>{"manifest/current"});
  EXPECT_EQ(*backend_->read_object(name("manifest/current")), bytes);
  EXPECT_EQ(backend_->object_metadata(name("manifest/current"))->size_bytes, bytes.size());

  auto replaced = backend_->publish_object(name("manifest/current"), bytes_of("v2"), PublishMode::Replace);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->metadata.size_bytes, 2u);
  EXPECT_EQ(*backend_->read_object(name("manifest/current")), bytes_of("v2"));

  auto volatile_publish = backend_->publish_object(name("tables/b/l0000/t"), bytes_of("x"), PublishMode::NonDurable);
  ASSERT_TRUE(volatile_publish.has_value());
  EXPECT_EQ(volatile_publish->durability, PublishDurability::NonDurable);
}

TEST_F(DirectoryBackendTest, CreateAndWriteNeverReplaceAnExistingObject) {
  ASSERT_TRUE(backend_->publish_object(name("wal/0000000000000001"), bytes_of("first"), PublishMode::Create));

  auto again = backend_->publish_object(name("wal/0000000000000001"), bytes_of("second"), PublishMode::Create);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), PublishErrorKind::PreconditionFailed);
  EXPECT_EQ(again.error().message(),
            "publish precondition_failed failed for wal/0000000000000001: object wal/0000000000000001 already exists");

  auto written = backend_->write_object(name("wal/0000000000000001"), bytes_of("third"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), BackendErrorKind::AlreadyExists);

  EXPECT_EQ(*backend_->read_object(name("wal/0000000000000001")), bytes_of("first"));
  // No temporary file is left behind by the refusals.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "wal")) ++files;
  EXPECT_EQ(files, 1u);

  auto fresh = backend_->write_object(name("tables/b/l0000/t"), bytes_of("abc"));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->size_bytes, 3u);
}

// A durable copy shares the source's file: the copy keeps the bytes once the
// source is deleted, never replaces an object, and a source that is not
// there fails before anything becomes visible.
TEST_F(DirectoryBackendTest, DurableCopyKeepsTheBytesAfterTheSourceGoes) {
  const ObjectName source = name("tables/b/l0001/t1");
  const ObjectName copy = name("quarantine/b/object-1");
  const Bytes bytes = bytes_of(std::string(100000, 'r') + "end");
  ASSERT_TRUE(backend_->publish_object(source, bytes, PublishMode::Create));

  auto copied = backend_->publish_durable_copy(source, copy);
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_EQ(copied->durability, PublishDurability::Durable);
  EXPECT_TRUE(verify_object_metadata(copy, bytes.size(), *copied).has_value());
  ASSERT_TRUE(backend_->delete_object(source));
  EXPECT_EQ(*backend_->read_object(copy), bytes);
  EXPECT_FALSE(backend_->object_metadata(source).has_value());

  ASSERT_TRUE(backend_->publish_object(source, bytes_of("other"), PublishMode::Create));
  auto again = backend_->publish_durable_copy(source, copy);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), PublishErrorKind::PreconditionFailed);
  EXPECT_EQ(*backend_->read_object(copy), bytes);

  auto missing = backend_->publish_durable_copy(name("tables/b/l0001/absent"), name("quarantine/b/object-2"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), PublishErrorKind::FailedBeforeVisibility);
  EXPECT_FALSE(backend_->object_metadata(name("quarantine/b/object-2")).has_value());
  EXPECT_EQ(backend_->publish_durable_copy(source, writer_lock_object_name()).error().kind(),
            PublishErrorKind::FailedBeforeVisibility);
}

// Copies and deletes made together answer each name as the single calls
// would, and sync a directory once for the whole batch rather than once per
// name: a sweep replacing a large compaction's inputs moves a hundred
// objects at a time.
TEST_F(DirectoryBackendTest, BatchedCopiesAndDeletesAnswerEachNameAndSyncEachDirectoryOnce) {
  const auto& dirs = backend_->durable_directories();
  std::vector<ObjectCopy> copies;
  for (int i = 0; i < 3; ++i) {
    const ObjectName source = name("tables/b/l0002/t" + std::to_string(i));
    ASSERT_TRUE(backend_->publish_object(source, bytes_of("table " + std::to_string(i)), PublishMode::Create));
    copies.push_back(ObjectCopy{source, name("quarantine/b/object-" + std::to_string(i))});
  }
  ASSERT_TRUE(backend_->publish_object(name("quarantine/b/object-1"), bytes_of("taken"), PublishMode::Create));
  copies.push_back(ObjectCopy{name("tables/b/l0002/absent"), name("quarantine/b/object-9")});
  copies.push_back(ObjectCopy{name("tables/b/l0002/t0"), writer_lock_object_name()});

  const std::uint64_t before = dirs.syncs_issued();
  auto copied = backend_->publish_durable_copies(copies);
  ASSERT_EQ(copied.size(), 5u);
  for (int i : {0, 2}) {
    ASSERT_TRUE(copied[i].has_value()) << copied[i].error().message();
    EXPECT_EQ(copied[i]->durability, PublishDurability::Durable);
    EXPECT_EQ(copied[i]->object, copies[i].target);
    EXPECT_EQ(copied[i]->metadata.size_bytes, 7u);
    EXPECT_EQ(*backend_->read_object(copies[i].target), bytes_of("table " + std::to_string(i)));
  }
  EXPECT_EQ(copied[1].error().kind(), PublishErrorKind::PreconditionFailed);
  EXPECT_EQ(*backend_->read_object(name("quarantine/b/object-1")), bytes_of("taken"));
  EXPECT_EQ(copied[3].error().kind(), PublishErrorKind::FailedBeforeVisibility);
  EXPECT_FALSE(backend_->object_metadata(name("quarantine/b/object-9")).has_value());
  EXPECT_EQ(copied[4].error().kind(), PublishErrorKind::FailedBeforeVisibility);
  EXPECT_EQ(dirs.syncs_issued() - before, 1u);  // quarantine/b, known since the publication above

  std::vector<ObjectName> names{copies[0].source, copies[1].source, name("tables/b/l0002/absent"),
                                name("tables/other/l0000/t"), copies[2].source, writer_lock_object_name()};
  auto deleted = backend_->delete_objects(names);
  ASSERT_EQ(deleted.size(), 6u);
  for (int i : {0, 1, 4}) {
    ASSERT_TRUE(deleted[i].has_value()) << deleted[i].error().message();
    EXPECT_FALSE(deleted[i]->absent);
    EXPECT_EQ(deleted[i]->durability, PublishDurability::Durable);
    EXPECT_FALSE(backend_->object_metadata(names[i]).has_value());
  }
  for (int i : {2, 3}) {
    ASSERT_TRUE(deleted[i].has_value());
    EXPECT_TRUE(deleted[i]->absent);
  }
  EXPECT_EQ(deleted[5].error().kind(), DeleteErrorKind::FailedBeforeRemoval);
  EXPECT_EQ(dirs.syncs_issued() - before, 1u);  // deletes sync their directory directly, not through the record
  // The emptied level and branch directories went with their last object.
  EXPECT_FALSE(fs::exists(root_ / "tables" / "b"));
  EXPECT_EQ(*backend_->read_object(copies[0].target), bytes_of("table 0"));
}

TEST_F(DirectoryBackendTest, LeftoverTemporaryFilesAreSkippedAndRemovedWhenTheLockIsTaken) {
  ASSERT_TRUE(backend_->publish_object(name("manifest/current"), bytes_of("m"), PublishMode::Create));
  // What a crash between writing the temporary file and the rename leaves.
  const fs::path ours[] = {root_ / "manifest" / "current.object@.4242.0a1b2c3d.7.tmp@",
                           root_ / "wal" / "0000000000000002.object@.4242.0a1b2c3d.8.tmp@",
                           root_ / "tables" / "b1" / "l0000" / "t.object@.1.ffffffff.0.tmp@"};
  // Files that only look alike, and anything outside the family folders,
  // are someone else's.
  const fs::path theirs[] = {root_ / "wal" / "x.tmp", root_ / "wal" / "notes.tmp@",
                             root_ / "wal" / "0000000000000002.object@.4242.7.tmp@",
                             root_ / "wal" / "a.object@.12.0A1B2C3D.1.tmp@",
                             root_ / "project" / "current.object@.4242.0a1b2c3d.7.tmp@",
                             root_ / "project" / "deep" / "er" / "x.tmp@",
                             root_ / "current.object@.4242.0a1b2c3d.7.tmp@"};
  for (const auto& file : ours) write_file(file, "half");
  for (const auto& file : theirs) write_file(file, "not ours");

  EXPECT_EQ(texts(*backend_->list_prefix(prefix(""))), std::vector<std::string>{"manifest/current"});

  auto guard = backend_->acquire_writer_lock(writer_lock_object_name());
  ASSERT_TRUE(guard.has_value()) << guard.error().message();
  for (const auto& file : ours) EXPECT_FALSE(fs::exists(file)) << file;
  for (const auto& file : theirs) EXPECT_EQ(read_file(file), "not ours") << file;
  EXPECT_EQ(*backend_->read_object(name("manifest/current")), bytes_of("m"));
}

TEST_F(DirectoryBackendTest, LeftoversStayWhereNoManifestSaysTheDirectoryIsADatabase) {
  const fs::path leftover = root_ / "wal" / "0000000000000002.object@.4242.0a1b2c3d.8.tmp@";
  write_file(leftover, "half");
  auto guard = backend_->acquire_writer_lock(writer_lock_object_name());
  ASSERT_TRUE(guard.has_value()) << guard.error().message();
  EXPECT_TRUE(fs::exists(leftover));
}

TEST(DirectoryBackendNames, TemporaryFileNamesAreExactlyThosePublicationsWrite) {
  const std::pair<std::string_view, bool> cases[] = {
      {"current.object@.4242.0a1b2c3d.7.tmp@", true},
      {"0000000000000002.object@.1.00000000.18446744073709551615.tmp@", true},
      {"a-b_c.d.object@.99.deadbeef.0.tmp@", true},
      {"current.object@.4242.0a1b2c3d.7.tmp", false},     // no "@"
      {"current.object@.4242.7.tmp@", false},             // no salt
      {"current.object@.4242.0A1B2C3D.7.tmp@", false},    // upper-case salt
      {"current.object@.4242.0a1b2c3.7.tmp@", false},     // seven digits
      {"current.object@.-1.0a1b2c3d.7.tmp@", false},      // a sign
      {"current.object@.4242.0a1b2c3d..tmp@", false},     // empty counter
      {"current.4242.0a1b2c3d.7.tmp@", false},            // not an object file
      {".object@.4242.0a1b2c3d.7.tmp@", false},           // empty object name
      {"..object@.4242.0a1b2c3d.7.tmp@", false},          // "." as a name
      {"my notes.object@.4242.0a1b2c3d.7.tmp@", false},   // a byte no name holds
      {"notes.tmp@", false},
  };
  for (const auto& [file, expected] : cases) EXPECT_EQ(LocalBackend::is_temporary_file_name(file), expected) << file;
}

TEST_F(DirectoryBackendTest, ListingsRefuseSymlinksAndNamesNoBuilderProduces) {
  ASSERT_TRUE(backend_->write_object(name("wal/0000000000000001"), bytes_of("1")));
  write_file(root_ / "wal" / "X Y.object@", "bad");
  for (const std::string text : {"", "w", "wal/"}) {
    auto bad = backend_->list_prefix(prefix(text));
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_EQ(bad.error().kind(), BackendErrorKind::Corruption);
    EXPECT_EQ(bad.error().message(), "path " + (root_ / "wal" / "X Y.object@").string() +
                                         " is not a valid object name: object name contains invalid byte 0x20");
  }
  // A listing walks only the folders its prefix reaches.
  EXPECT_TRUE(backend_->list_prefix(prefix("manifest/"))->empty());
  fs::remove(root_ / "wal" / "X Y.object@");

  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", root_ / "tables");
  auto linked = backend_->list_prefix(prefix(""));
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "path " + (root_ / "tables").string() + " is a symlink");
  auto below = backend_->list_prefix(prefix("tables/b"));
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().message(), "directory path " + (root_ / "tables").string() + " is a symlink");
  EXPECT_EQ(texts(*backend_->list_prefix(prefix("wal/"))), std::vector<std::string>{"wal/0000000000000001"});
}

TEST_F(DirectoryBackendTest, EntriesBesideTheFamilyFoldersAreNeitherListedNorPruned) {
  ASSERT_TRUE(backend_->write_object(name("wal/0000000000000001"), bytes_of("1")));
  // Another program's files in the database directory: a bad name, a link,
  // empty directories.
  write_file(root_ / "notes" / "X Y.object@", "theirs");
  fs::create_directories(root_ / "empty" / "deeper" / "still");
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", root_ / "link");
  EXPECT_EQ(texts(*backend_->list_prefix(prefix(""))), std::vector<std::string>{"wal/0000000000000001"});
  backend_->prune_empty_directories(prefix(""));
  EXPECT_TRUE(fs::is_directory(root_ / "empty" / "deeper" / "still"));
  EXPECT_EQ(read_file(root_ / "notes" / "X Y.object@"), "theirs");
}

TEST_F(DirectoryBackendTest, DirectoryStateDecidesWhatAnOpenMayDo) {
  using S = DatabaseDirectoryState;
  EXPECT_EQ(*database_directory_state(root_), S::Missing);
  fs::create_directories(root_);
  EXPECT_EQ(*database_directory_state(root_), S::Empty);
  // What a creation cut short before its manifest leaves.
  write_file(root_ / "locks" / "writer.object@", "");
  fs::create_directories(root_ / "manifest");
  EXPECT_EQ(*database_directory_state(root_), S::Unfinished);
  write_file(root_ / "manifest" / "current.object@.4242.0a1b2c3d.0.tmp@", "half");
  EXPECT_EQ(*database_directory_state(root_), S::Unfinished);
  // Anything more is someone else's, even under a family folder's name.
  for (const fs::path& extra : {root_ / "notes.txt", root_ / "tmp" / "x", root_ / "wal" / "x",
                               root_ / "locks" / "other", root_ / "manifest" / "notes.tmp@"}) {
    write_file(extra, "x");
    EXPECT_EQ(*database_directory_state(root_), S::Foreign) << extra;
    fs::remove(extra);
  }
  fs::remove(root_ / "tmp");
  fs::remove(root_ / "wal");
  fs::create_directories(root_ / "wal");
  EXPECT_EQ(*database_directory_state(root_), S::Foreign);
  fs::remove(root_ / "wal");
  // Objects of the database without its manifest: damage, not a stranger.
  write_file(root_ / "notes.txt", "x");
  write_file(root_ / "wal" / "0000000000000001.object@", "w");
  EXPECT_EQ(*database_directory_state(root_), S::ManifestLost);
  write_file(root_ / "manifest" / "current.object@", "m");
  // With its manifest, a database may hold other entries too.
  EXPECT_EQ(*database_directory_state(root_), S::Database);
  write_file(base_ / "plain", "x");
  auto file = database_directory_state(base_ / "plain");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), "directory path " + (base_ / "plain").string() + " is not a directory");
  // A family word held by a file is no family folder.
  fs::create_directories(base_ / "other");
  write_file(base_ / "other" / "wal", "x");
  EXPECT_EQ(*database_directory_state(base_ / "other"), S::Foreign);
}

TEST_F(DirectoryBackendTest, SymlinksOnTheWayAreRefusedNotFollowed) {
  fs::create_directories(root_);
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", root_ / "tables");

  auto written = backend_->write_object(name("tables/b/l0000/t"), bytes_of("x"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), BackendErrorKind::Corruption);
  EXPECT_EQ(written.error().message(), "directory path " + (root_ / "tables").string() + " is a symlink");
  auto published = backend_->publish_object(name("tables/b/manifest"), bytes_of("x"), PublishMode::Replace);
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().kind(), PublishErrorKind::FailedBeforeVisibility);
  EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));

  write_file(base_ / "secret", "outside");
  fs::create_directories(root_ / "meta");
  fs::create_symlink(base_ / "secret", root_ / "meta" / "wal-watermark.object@");
  auto read = backend_->read_object(name("meta/wal-watermark"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "object path " + (root_ / "meta" / "wal-watermark.object@").string() +
                                        " is a symlink");
  auto replaced = backend_->publish_object(name("meta/wal-watermark"), bytes_of("y"), PublishMode::Replace);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(read_file(base_ / "secret"), "outside");
}

TEST_F(DirectoryBackendTest, FifosAndOversizedObjectsAreRefusedWithoutReading) {
  // A FIFO opened for reading would wait for a writer; it is refused as not a file.
  for (const std::string object : {"manifest/current", "meta/wal-watermark", "snapshots/0000000000000001"}) {
    const fs::path file = root_ / (object + ".object@");
    fs::create_directories(file.parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    auto read = backend_->read_object(name(object));
    ASSERT_FALSE(read.has_value()) << object;
    EXPECT_EQ(read.error().kind(), BackendErrorKind::Corruption);
    EXPECT_EQ(read.error().message(), "object path " + file.string() + " is not a file");
    EXPECT_FALSE(backend_->read_range(name(object), 0, 16).has_value());
    fs::remove(file);
  }
  // A control object one byte past its format's largest, or a sparse 3 GiB
  // one, is refused from its size alone, before a byte is read.
  const struct {
    const char* object;
    std::uint64_t largest;
  } bounded[] = {
      {"manifest/current", 320},
      {"manifest/branch-catalog", 303'144},
      {"manifest/pending-releases", 4'362'158'120},
      {"meta/wal-watermark", 20},
      {"meta/wal/0000000000000003", 36},
      {"timeline/0000000000000001/0000000000000000", 1'572'900},
      {"snapshots/0000000000000002", 67'146'051},
      {"tables/b/manifest", kLargestTableManifestBytes},
  };
  for (const auto& c : bounded) {
    EXPECT_EQ(largest_object_bytes(c.object), c.largest) << c.object;
    const fs::path file = root_ / (std::string(c.object) + ".object@");
    fs::create_directories(file.parent_path());
    for (const std::uint64_t size : {c.largest + 1, std::max(c.largest + 1, std::uint64_t{3} << 30)}) {
      write_file(file, "");
      fs::resize_file(file, size);
      auto read = backend_->read_object(name(c.object));
      ASSERT_FALSE(read.has_value()) << c.object;
      EXPECT_EQ(read.error().kind(), BackendErrorKind::Corruption);
      EXPECT_EQ(read.error().message(), "object path " + file.string() + " is " + std::to_string(size) +
                                            " bytes, more than any object of its family holds");
    }
    fs::remove(file);
  }
  // At its largest a watermark still reads (and then fails its own checks).
  write_file(root_ / "meta" / "wal-watermark.object@", std::string(20, 'w'));
  EXPECT_EQ(backend_->read_object(name("meta/wal-watermark"))->size(), 20u);
  // Table data objects hold no format bound here: a large one is read as it is.
  const fs::path table = root_ / "tables" / "big.object@";
  write_file(table, std::string(1 << 20, 'x'));
  EXPECT_EQ(backend_->read_object(name("tables/big"))->size(), std::size_t{1} << 20);
}

TEST_F(DirectoryBackendTest, RangesDeletesAndEmptiedDirectories) {
  ASSERT_TRUE(backend_->write_object(name("tables/b1/l0000/t"), Bytes(50, 7)));
  EXPECT_EQ(backend_->read_range(name("tables/b1/l0000/t"), 10, 100)->size(), 40u);
  EXPECT_TRUE(backend_->read_range(name("tables/b1/l0000/t"), 60, 5)->empty());
  auto overflow = backend_->read_range(name("tables/b1/l0000/t"), ~std::uint64_t{0}, 2);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "range 18446744073709551615.. overflows for object tables/b1/l0000/t");
  EXPECT_EQ(backend_->read_object(name("tables/b1/l0000/u")).error().kind(), BackendErrorKind::NotFound);

  auto deleted = backend_->delete_object(name("tables/b1/l0000/t"));
  ASSERT_TRUE(deleted.has_value());
  EXPECT_FALSE(deleted->absent);
  EXPECT_EQ(deleted->durability, PublishDurability::Durable);
  EXPECT_FALSE(fs::exists(root_ / "tables" / "b1"));
  EXPECT_TRUE(fs::exists(root_ / "tables"));

  auto again = backend_->delete_object(name("tables/b1/l0000/t"));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->absent);

  fs::create_directories(root_ / "tables" / "b2" / "l0001");
  fs::create_directories(root_ / "tables" / "b3");
  EXPECT_EQ(backend_->prune_empty_directories(prefix("tables/")), 3u);
  EXPECT_TRUE(fs::exists(root_ / "tables"));
}

// A buffer read into is reused as it stands: whatever it held before, longer
// or shorter than the range, it holds exactly what read_range returns.
TEST_F(DirectoryBackendTest, RangeReadsIntoAHeldBufferLeaveExactlyTheRange) {
  Bytes object(50);
  for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<std::uint8_t>(i + 1);
  ASSERT_TRUE(backend_->write_object(name("tables/b1/l0000/t"), object));
  struct Case {
    std::uint64_t offset, length;
    std::size_t held;  // bytes the buffer holds before the read
  };
  for (const Case c : {Case{10, 20, 0}, Case{10, 20, 5}, Case{10, 20, 200}, Case{40, 100, 200}, Case{40, 100, 3},
                       Case{0, 50, 50}, Case{60, 5, 200}, Case{50, 1, 7}}) {
    Bytes out(c.held, 0xEE);
    ASSERT_TRUE(backend_->read_range_into(name("tables/b1/l0000/t"), c.offset, c.length, out)) << c.offset;
    EXPECT_EQ(out, *backend_->read_range(name("tables/b1/l0000/t"), c.offset, c.length)) << c.offset << " " << c.held;
  }
  Bytes out(9, 0xEE);
  EXPECT_EQ(backend_->read_range_into(name("tables/b1/l0000/u"), 0, 4, out).error().kind(), BackendErrorKind::NotFound);
  auto overflow = backend_->read_range_into(name("tables/b1/l0000/t"), ~std::uint64_t{0}, 2, out);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "range 18446744073709551615.. overflows for object tables/b1/l0000/t");
}

TEST_F(DirectoryBackendTest, KeptTableHandlesFollowDeletesAndReplacements) {
  // A table object read once keeps its file open; deleting it through the
  // backend drops the handle, so the name reads as missing, and a new object
  // of the same name is read from its own file.
  ASSERT_TRUE(backend_->write_object(name("tables/b1/l0000/t"), Bytes(50, 7)));
  EXPECT_EQ(*backend_->read_range(name("tables/b1/l0000/t"), 0, 4), Bytes(4, 7));
  ASSERT_TRUE(backend_->delete_object(name("tables/b1/l0000/t")));
  EXPECT_EQ(backend_->read_range(name("tables/b1/l0000/t"), 0, 4).error().kind(), BackendErrorKind::NotFound);
  ASSERT_TRUE(backend_->write_object(name("tables/b1/l0000/t"), Bytes(8, 9)));
  EXPECT_EQ(*backend_->read_range(name("tables/b1/l0000/t"), 0, 100), Bytes(8, 9));
  ASSERT_TRUE(backend_->publish_object(name("tables/b1/l0000/t"), Bytes(6, 3), PublishMode::Replace));
  EXPECT_EQ(*backend_->read_range(name("tables/b1/l0000/t"), 0, 100), Bytes(6, 3));

  // Reads of more tables than the backend keeps open all answer.
  const std::size_t n = 300;
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(backend_->write_object(name("tables/b2/l0001/t" + std::to_string(i)), Bytes(4, static_cast<std::uint8_t>(i))));
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < n; ++i) {
      auto read = backend_->read_range(name("tables/b2/l0001/t" + std::to_string(i)), 1, 2);
      ASSERT_TRUE(read) << i;
      EXPECT_EQ(*read, Bytes(2, static_cast<std::uint8_t>(i)));
    }
  }
}

TEST(ReadHandleCache, DropsTheLeastRecentlyUsedAndLeavesHeldHandlesOpen) {
  directory::ReadHandleCache cache(2);
  auto handle = [](int fd) { return std::make_shared<const directory::ReadHandle>(directory::ReadHandle{directory::Fd(fd), 1, "p"}); };
  cache.insert("a", handle(::dup(0)));
  cache.insert("b", handle(::dup(0)));
  auto held = cache.find("a");  // "a" is now the most recent
  ASSERT_NE(held, nullptr);
  cache.insert("c", handle(::dup(0)));
  EXPECT_EQ(cache.find("b"), nullptr);
  EXPECT_NE(cache.find("c"), nullptr);
  cache.forget("a");
  EXPECT_EQ(cache.find("a"), nullptr);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_GE(::fcntl(held->fd.get(), F_GETFD), 0) << "a reader's handle stays open after it is dropped";
}

TEST_F(DirectoryBackendTest, AppendsAndSyncs) {
  auto missing = backend_->append_object(name("wal/0000000000000001"), bytes_of("x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), BackendErrorKind::NotFound);

  ASSERT_TRUE(backend_->publish_object(name("wal/0000000000000001"), bytes_of("head"), PublishMode::Create));
  EXPECT_EQ(backend_->append_object(name("wal/0000000000000001"), bytes_of("+a"))->size_bytes, 6u);

  auto appender = backend_->open_append(name("wal/0000000000000001"), 6);
  ASSERT_TRUE(appender.has_value());
  ASSERT_NE(appender->get(), nullptr);
  auto step = (*appender)->append(bytes_of("+bc"));
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->position_before, 6u);
  EXPECT_EQ(step->position_after, 9u);
  EXPECT_TRUE((*appender)->sync().has_value());
  EXPECT_TRUE(backend_->durable_sync(name("wal/0000000000000001")).has_value());
  EXPECT_EQ(*backend_->read_object(name("wal/0000000000000001")), bytes_of("head+a+bc"));

  EXPECT_EQ(backend_->open_append(name("wal/0000000000000002"), 0).error().kind(), BackendErrorKind::NotFound);
  EXPECT_EQ(backend_->durable_sync(name("wal/0000000000000002")).error().kind(), BackendErrorKind::NotFound);
}

// Syncing many objects at once (a manifest staging's tables) answers as
// syncing each would: every name must exist, and the first that does not
// fails the call with a NotFound naming it (or its missing directory),
// whichever directory the others are in.
TEST_F(DirectoryBackendTest, SyncingManyObjectsAnswersAsSyncingEach) {
  for (const char* object : {"tables/b/l0000/t1", "tables/b/l0000/t2", "tables/b/l0001/t3"}) {
    ASSERT_TRUE(backend_->write_object(name(object), bytes_of(object)));
  }
  struct Case {
    std::vector<const char*> objects;
    std::optional<std::string> missing;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"tables/b/l0000/t1"}, std::nullopt},
      {{"tables/b/l0000/t1", "tables/b/l0000/t2", "tables/b/l0001/t3"}, std::nullopt},
      {{"tables/b/l0000/t1", "tables/b/l0001/gone", "tables/b/l0000/t2"}, "tables/b/l0001/gone"},
      {{"tables/b/l0000/t1", "tables/b/l0002/gone"}, "tables/b/l0002"},  // its directory is missing too
  };
  for (const Case& c : cases) {
    std::vector<ObjectName> names;
    for (const char* object : c.objects) names.push_back(name(object));
    SCOPED_TRACE(names.size());
    auto synced = backend_->durable_sync_all(names);
    ASSERT_EQ(synced.has_value(), !c.missing.has_value());
    if (c.missing) {
      EXPECT_EQ(synced.error().kind(), BackendErrorKind::NotFound);
      EXPECT_NE(synced.error().message().find(*c.missing), std::string::npos) << synced.error().message();
    }
  }
}

TEST_F(DirectoryBackendTest, WriterLockObjectIsNeverMutated) {
  const ObjectName lock = writer_lock_object_name();
  const std::string suffix = " cannot mutate reserved writer lock object locks/writer";
  EXPECT_EQ(backend_->write_object(lock, bytes_of("x")).error().message(), "write" + suffix);
  EXPECT_EQ(backend_->write_object(lock, bytes_of("x")).error().kind(), BackendErrorKind::PermissionDenied);
  EXPECT_EQ(backend_->append_object(lock, bytes_of("x")).error().message(), "append" + suffix);
  EXPECT_EQ(backend_->open_append(lock, 0).error().message(), "append" + suffix);
  EXPECT_EQ(backend_->delete_object(lock).error().backend_error().message(), "delete" + suffix);
  auto published = backend_->publish_object(lock, bytes_of("x"), PublishMode::Replace);
  EXPECT_EQ(published.error().kind(), PublishErrorKind::FailedBeforeVisibility);
  EXPECT_EQ(published.error().backend_error().message(), "publish" + suffix);
  EXPECT_EQ(backend_->link_object(name("wal/0000000000000001"), lock).error().backend_error().message(),
            "link" + suffix);
  EXPECT_EQ(backend_->link_object(name("wal/0000000000000001"), name("wal/0000000000000002")).error().message(),
            "publish unsupported failed for wal/0000000000000002: backend does not support durable_link");

  auto other = backend_->acquire_writer_lock(name("locks/other"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "single-writer lock must use object locks/writer, got locks/other");
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(DirectoryBackendTest, WriterLockRefusesASecondOpenerInThisProcess) {
  auto first = backend_->acquire_writer_lock(writer_lock_object_name());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(fs::is_regular_file(root_ / "locks" / "writer.object@"));

  LocalBackend second_opener(root_);
  auto second = second_opener.acquire_writer_lock(writer_lock_object_name());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), BackendErrorKind::AlreadyExists);
  EXPECT_EQ(second.error().message(), "writer lock is held by another opener");
  // The same backend object is refused too: the lock is per open, not per process.
  EXPECT_FALSE(backend_->acquire_writer_lock(writer_lock_object_name()).has_value());

  first->reset();
  auto after = second_opener.acquire_writer_lock(writer_lock_object_name());
  EXPECT_TRUE(after.has_value());
  // Reads and listings of the lock object stay allowed.
  EXPECT_EQ(texts(*backend_->list_prefix(prefix("locks/"))), std::vector<std::string>{"locks/writer"});
}

// Runs `body` in a forked child and gives its exit code.
template <class Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(DirectoryBackendTest, WriterLockRefusesAnotherProcess) {
  auto held = backend_->acquire_writer_lock(writer_lock_object_name());
  ASSERT_TRUE(held.has_value());
  const fs::path root = root_;
  auto try_lock = [root] {
    LocalBackend child(root);
    auto lock = child.acquire_writer_lock(writer_lock_object_name());
    if (lock) return 0;
    return lock.error().kind() == BackendErrorKind::AlreadyExists ? 1 : 2;
  };
  EXPECT_EQ(in_child(try_lock), 1);
  held->reset();
  EXPECT_EQ(in_child(try_lock), 0);
}

TEST_F(DirectoryBackendTest, RootIsCreatedOneLevelAndMustBeADirectory) {
  LocalBackend deep(base_ / "missing" / "db");
  auto missing = deep.acquire_writer_lock(writer_lock_object_name());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), BackendErrorKind::NotFound);

  write_file(base_ / "plain", "x");
  LocalBackend file_root(base_ / "plain");
  auto not_dir = file_root.acquire_writer_lock(writer_lock_object_name());
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().kind(), BackendErrorKind::Corruption);
  EXPECT_EQ(not_dir.error().message(), "directory path " + (base_ / "plain").string() + " is not a directory");

  EXPECT_TRUE(backend_->list_prefix(prefix(""))->empty());  // a missing root lists nothing
  ASSERT_TRUE(backend_->acquire_writer_lock(writer_lock_object_name()).has_value());
  EXPECT_TRUE(fs::is_directory(root_));

  fs::create_directory_symlink(root_, base_ / "link");
  EXPECT_EQ(resolve_database_root(base_ / "link"), fs::canonical(root_));
  EXPECT_EQ(resolve_database_root(root_), root_);
  EXPECT_EQ(new_object_backend(BackendChoice::Memory)->capabilities(), 0x3Fu);
  EXPECT_EQ(new_object_backend(BackendChoice::LocalDirectory, root_)->capabilities(), 0x1A7Fu);
}

// Once the open pinned the root, no write makes it again: a directory that
// another program removed stays removed, and writes name it as removed.
TEST_F(DirectoryBackendTest, AWriteNeverBringsBackARemovedRoot) {
  auto made = directory::open_directory_chain((base_ / "fresh").string(), {"wal"}, true, false);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind(), BackendErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(base_ / "fresh"));
  ASSERT_TRUE(directory::open_directory_chain((base_ / "fresh").string(), {"wal"}, true).has_value());
  EXPECT_TRUE(fs::is_directory(base_ / "fresh" / "wal"));

  auto lock = backend_->acquire_writer_lock(writer_lock_object_name());
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(backend_->publish_object(name("wal/0000000000000001"), bytes_of("x"), PublishMode::Create));
  lock->reset();
  fs::remove_all(root_);
  const std::string removed = "database directory " + root_.string() + " was removed while open";
  auto published = backend_->publish_object(name("manifest/current"), bytes_of("m"), PublishMode::Replace);
  ASSERT_FALSE(published.has_value());
  EXPECT_NE(published.error().message().find(removed), std::string::npos) << published.error().message();
  auto written = backend_->write_object(name("tables/b/l0000/t"), bytes_of("t"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), removed);
  EXPECT_FALSE(fs::exists(root_));
}

// Publications racing the removal of the directories they need (a delete
// prunes emptied parents) retry instead of failing.
TEST_F(DirectoryBackendTest, ConcurrentPublishAndDeleteInOneDirectory) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const ObjectName object = name("tables/b/l0000/t" + std::to_string(t) + "-" + std::to_string(i));
        auto published = backend_->publish_object(object, bytes_of("row"), PublishMode::Create);
        if (!published) {
          ADD_FAILURE() << published.error().message();
          ++failures;
        }
        auto deleted = backend_->delete_object(object);
        if (!deleted || deleted->absent) {
          ADD_FAILURE() << (deleted ? "absent" : deleted.error().message());
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(backend_->list_prefix(prefix("tables/"))->empty());
}

// A durable publication syncs its leaf and the parents of the directories
// not known durable; a directory removed and made again at the same path is
// a new directory whose entry must be synced again.
TEST_F(DirectoryBackendTest, DurablePathSyncsEachDirectoryEntryOnceUntilItIsRemoved) {
  directory::DurableDirectories dirs;
  const std::string root = root_.string();
  const std::vector<std::string> path = {"tables", "b1", "l0000"};
  auto walk = [&](bool create) { return directory::open_directory_chain(root, path, create); };
  auto syncs_of = [&](const directory::DirectoryChain& chain) {
    const std::uint64_t before = dirs.syncs_issued();
    EXPECT_TRUE(dirs.sync_path(chain, root).has_value());
    return dirs.syncs_issued() - before;
  };

  auto first = walk(true);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(syncs_of(*first), 4u);  // the leaf and the parents of the three new directories
  EXPECT_EQ(dirs.known_count(), 3u);
  EXPECT_EQ(syncs_of(*walk(false)), 1u);  // only the leaf, which gained the entry

  // Made by an earlier walk that synced nothing (a non-durable write): the
  // durable one after it cannot rely on the walk's own "created" marks.
  ASSERT_EQ(dirs.remove_directory(first->fds[2].get(), "l0000"), 0);
  EXPECT_EQ(dirs.known_count(), 2u);
  ASSERT_TRUE(walk(true).has_value());
  EXPECT_EQ(syncs_of(*walk(false)), 2u);  // the leaf and the parent of the new l0000
  EXPECT_EQ(dirs.known_count(), 3u);

  // A chain whose leaf was removed after the walk opened it: its sync does
  // not make the directory that replaces it known.
  auto stale = walk(false);
  ASSERT_TRUE(stale.has_value());
  ASSERT_EQ(dirs.remove_directory(stale->fds[2].get(), "l0000"), 0);
  EXPECT_EQ(syncs_of(*stale), 2u);
  EXPECT_EQ(dirs.known_count(), 2u);
  ASSERT_TRUE(walk(true).has_value());
  EXPECT_EQ(syncs_of(*walk(false)), 2u);

  // Removal that fails (not empty) keeps the record.
  ASSERT_TRUE(backend_->write_object(name("tables/b1/l0000/t"), Bytes(3, 1)));
  EXPECT_EQ(dirs.remove_directory(first->fds[1].get(), "b1"), ENOTEMPTY);
  EXPECT_EQ(dirs.known_count(), 3u);
}

TEST_F(DirectoryBackendTest, DeletesAndPrunesForgetTheDirectoriesTheyRemove) {
  const auto& dirs = backend_->durable_directories();
  ASSERT_TRUE(backend_->publish_object(name("tables/b1/l0000/t"), Bytes(5, 1), PublishMode::Create));
  EXPECT_EQ(dirs.known_count(), 3u);
  ASSERT_TRUE(backend_->delete_object(name("tables/b1/l0000/t")));
  EXPECT_EQ(dirs.known_count(), 1u);  // b1 and l0000 went with the object; tables stays

  ASSERT_TRUE(backend_->publish_object(name("tables/b2/l0001/t"), Bytes(5, 1), PublishMode::Create));
  ASSERT_TRUE(backend_->delete_object(name("tables/b2/l0001/t")));
  ASSERT_TRUE(backend_->publish_object(name("tables/b3/l0001/t"), Bytes(5, 1), PublishMode::Create));
  EXPECT_EQ(dirs.known_count(), 3u);
  fs::remove(root_ / "tables" / "b3" / "l0001" / "t.object@");
  EXPECT_EQ(backend_->prune_empty_directories(prefix("tables/")), 2u);
  EXPECT_EQ(dirs.known_count(), 1u);
}

}  // namespace
}  // namespace velmor::storage
