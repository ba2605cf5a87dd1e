// Faults of the file calls under the directory backend, answered with what
// is wrong: the file and the operating system's reason.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>

#include "durable_test_support.h"
#include "runtime_fixture.h"
#include "storage/backend/file_io.h"
#include "storage/errors/failure_cause.h"

namespace velmor::storage {
namespace {

// A disk that fills up on demand: once full, every write, allocation and
// data sync is refused with ENOSPC.
class FillingDisk final : public FileIo {
 public:
  // exchange_file_io hands back the FileIo that was in place, and the destructor puts it back. The
  // disk must therefore be declared before the runtime whose calls it answers and outlive it.
  FillingDisk() { previous_ = exchange_file_io(this); }
  ~FillingDisk() override { exchange_file_io(previous_); }
  FillingDisk(const FillingDisk&) = delete;
  FillingDisk& operator=(const FillingDisk&) = delete;

  // Atomic, so that the test can flip it while another thread is inside one of the calls below.
  std::atomic<bool> full{false};

  ssize_t write(int fd, const void* data, std::size_t length) override {
    if (full) return refuse();
    return FileIo::write(fd, data, length);
  }
  ssize_t pwrite(int fd, const void* data, std::size_t length, off_t offset) override {
    if (full) return refuse();
    return FileIo::pwrite(fd, data, length, offset);
  }
  int fdatasync(int fd) override {
    if (full) return static_cast<int>(refuse());
    return FileIo::fdatasync(fd);
  }
  int fallocate(int fd, off_t offset, off_t length) override {
    // fallocate answers with the error number itself, unlike the calls around it, which return -1
    // and leave the reason in errno.
    if (full) return ENOSPC;
    return FileIo::fallocate(fd, offset, length);
  }

 private:
  // The convention of write, pwrite and fdatasync: errno is set first, then -1 is returned. The
  // result is ssize_t, so fdatasync narrows it to int.
  static ssize_t refuse() {
    errno = ENOSPC;
    return -1;
  }
  FileIo* previous_ = nullptr;
};

class FileIoFaults : public DurableDirectoryTest {};

TEST_F(FileIoFaults, AFullDiskInAlwaysModeNamesTheLogFileAndTheReasonAndLosesNothingAcknowledged) {
  FillingDisk disk;
  {
    auto rt = open_durable(durable_options(64ull << 20, OpenMode::DurableLocalAlways));
    // These twenty commits go through before the disk fills, and they are what the reopened
    // database has to show at the end.
    for (int i = 0; i < 20; ++i) testing::put(*rt.runtime, testing::main_branch(), numbered_key(i), "v");
    disk.full = true;
    auto refused = commit_batch(*rt.runtime, testing::batch(testing::main_branch(),
                                                            {CommitMutation::put(testing::space(), testing::b("late"),
                                                                                 testing::b("v"))}));
    ASSERT_FALSE(refused.has_value());
    // The cause is dug out of the commit's error as a kind plus a text. The text has to name a
    // path under the wal directory as well as the system's reason.
    const auto cause = failure_cause(refused.error());
    ASSERT_TRUE(cause.has_value()) << refused.error().message();
    EXPECT_EQ(cause->kind, FailureCauseKind::NoSpace) << cause->text;
    EXPECT_NE(cause->text.find((root_ / "wal").string()), std::string::npos) << cause->text;
    EXPECT_NE(cause->text.find("No space left on device"), std::string::npos) << cause->text;
    // Space is back before the close. The result of the close is discarded, so the test does not
    // depend on how a runtime closes after a refused commit.
    disk.full = false;
    (void)close_runtime(*rt.runtime);
  }
  // This open still runs through the disk object, which now forwards to FileIo because full is
  // false. The twenty earlier keys are checked; whether "late" is there is left open.
  auto rt = open_durable(durable_options(64ull << 20, OpenMode::DurableLocalAlways));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(testing::value_at(*rt.runtime, testing::main_branch(), numbered_key(i)), "v");
  close_durable(rt);
}

// A disk that takes the log's allocations but refuses to fill them with
// zeros: at once, or after writing part of the range.
class RefusingFill final : public FileIo {
 public:
  // With part_way true the first half of the range is really filled before the error is returned;
  // with false the file is left untouched.
  explicit RefusingFill(bool part_way, int error) : part_way_(part_way), error_(error) {
    previous_ = exchange_file_io(this);
  }
  ~RefusingFill() override { exchange_file_io(previous_); }
  RefusingFill(const RefusingFill&) = delete;
  RefusingFill& operator=(const RefusingFill&) = delete;

  // Counts the refused fills, so that the test can tell that the fault was reached.
  std::atomic<int> refused{0};

  int fill_zeros(int fd, off_t offset, off_t length) override {
    ++refused;
    // The outcome of the half fill is ignored, because the caller is told error_ in either case.
    // As with fallocate above, the error number is the return value.
    if (part_way_) (void)FileIo::fill_zeros(fd, offset, length / 2);
    return error_;
  }

 private:
  bool part_way_;
  int error_;
  FileIo* previous_ = nullptr;
};

// A refused fill is a refused reservation: the segment gives the space back
// and grows by its appends, every commit is acknowledged and reads back, and
// the log reopens whole.
TEST_F(FileIoFaults, ARefusedZeroFillLeavesALogThatGrowsByItsAppendsAndLosesNothing) {
  struct Case {
    const char* name;
    bool part_way;
    int error;
  };
  for (const Case c : {Case{"I/O error part way", true, EIO}, Case{"no space at once", false, ENOSPC}}) {
    SCOPED_TRACE(c.name);
    // Both cases write the same keys and values, so a directory left from the first case could
    // satisfy the reads of the second.
    std::filesystem::remove_all(root_);
    {
      // Declared before the runtime, so it is destroyed after it. The scope ends before the
      // reopen, which then uses the FileIo that was in place before.
      RefusingFill disk(c.part_way, c.error);
      auto rt = open_durable(durable_options(64ull << 20, OpenMode::DurableLocalAlways));
      for (int i = 0; i < 50; ++i) {
        auto done = commit_batch(*rt.runtime, testing::batch(testing::main_branch(),
                                                             {CommitMutation::put(testing::space(),
                                                                                  testing::b(numbered_key(i)),
                                                                                  testing::b("v"))}));
        ASSERT_TRUE(done.has_value()) << done.error().message();
      }
      // Without this check the test would also pass if the log never asked for a zero fill.
      EXPECT_GE(disk.refused.load(), 1);
      close_durable(rt);
    }
    auto rt = open_durable(durable_options(64ull << 20, OpenMode::DurableLocalAlways));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(testing::value_at(*rt.runtime, testing::main_branch(), numbered_key(i)), "v");
    close_durable(rt);
  }
}

TEST_F(FileIoFaults, ALockFileReplacedByAFifoSaysSoRatherThanBlamingThePath) {
  {
    // The first open and close lay out the database, so that what the later open trips over is the
    // lock file and not a missing directory.
    auto rt = open_durable(durable_options(64ull << 20));
    close_durable(rt);
  }
  const std::filesystem::path lock = root_ / "locks" / "writer.object@";
  // The file has to go first, since mkfifo fails with EEXIST when the path is already taken.
  std::filesystem::remove(lock);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
  auto opened = open_durable_runtime(durable_options(64ull << 20),
                                     new_object_backend(BackendChoice::LocalDirectory, root_));
  ASSERT_FALSE(opened.has_value());
  const std::string message = opened.error().message();
  // The directory itself is fine here, so a message blaming the database path would send the user
  // to the wrong place.
  EXPECT_EQ(message.find("database path is not a directory"), std::string::npos) << message;
  const auto cause = failure_cause(opened.error());
  ASSERT_TRUE(cause.has_value()) << message;
  // The whole text is compared, not a part of it, so rewording this message means changing the
  // test too.
  EXPECT_EQ(cause->text, "writer lock path " + lock.string() + " is not a file");
  EXPECT_EQ(cause->kind, FailureCauseKind::Damage);
}

}  // namespace
}  // namespace velmor::storage
