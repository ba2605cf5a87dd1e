// The prefault thread: it faults in a writer's next pages without changing
// them and drops the mappings handed to it; in a forked child (which has no
// such thread) and once nothing holds it, the caller does the work itself,
// and the last holder's going joins the thread.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/base/prefault_thread.h"

namespace velmor::storage {
namespace {

constexpr std::size_t kPage = 4096;

// Pages of [data, data + size) the page cache holds.
std::vector<bool> resident(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> flags(size / kPage);
  EXPECT_EQ(::mincore(const_cast<std::uint8_t*>(data), size, flags.data()), 0) << std::strerror(errno);
  std::vector<bool> out;
  for (unsigned char f : flags) out.push_back((f & 1) != 0);
  return out;
}

bool all_of(const std::vector<bool>& flags, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (!flags[i]) return false;
  }
  return true;
}

bool unmapped(const std::uint8_t* data) {
  unsigned char flag = 0;
  return ::mincore(const_cast<std::uint8_t*>(data), kPage, &flag) != 0 && errno == ENOMEM;
}

template <typename Check>
bool eventually(Check check) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A file of `pages` pages: the first holds a pattern, the rest is allocated
// space that reads as zeros and is in no page cache yet. Mapped shared and
// writable with readahead off, so each page the work faults in is one it
// asked for.
class MappedFile {
 public:
  MappedFile(const std::filesystem::path& path, std::size_t pages) : size_(pages * kPage) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd_, 0);
    std::string head(kPage, '\0');
    for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(::pwrite(fd_, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(::posix_fallocate(fd_, kPage, static_cast<off_t>(size_ - kPage)), 0);
    void* at = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    EXPECT_NE(at, MAP_FAILED);
    EXPECT_EQ(::madvise(at, size_, MADV_RANDOM), 0);
    data_ = static_cast<std::uint8_t*>(at);
    expected_ = head + std::string(size_ - kPage, '\0');
  }
  ~MappedFile() { ::close(fd_); }

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // The file's first `size` bytes (all by default), read past the mapping.
  std::string contents(std::size_t size = 0) const {
    std::string out(size == 0 ? size_ : size, '\0');
    EXPECT_EQ(::pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }
  const std::string& expected() const { return expected_; }

 private:
  int fd_ = -1;
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
  std::string expected_;
};

class PrefaultThread : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-prefault-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
  std::optional<PrefaultThreadUse> use_{std::in_place};  // what an open runtime holds
};

TEST_F(PrefaultThread, FaultsInTheFirstBytesAtOnceAndTheRestLaterWithoutChangingTheFile) {
  MappedFile file(dir_ / "segment", 64);
  ASSERT_FALSE(resident(file.data(), file.size())[63]);
  std::uint8_t* const data = file.data();
  auto mapping = std::make_shared<const SharedMapping>(data, file.size());
  prefault_mapping(mapping, 4 * kPage);
  EXPECT_TRUE(all_of(resident(data, file.size()), 0, 4));
  EXPECT_TRUE(eventually([&] { return all_of(resident(data, file.size()), 0, 64); }));
  EXPECT_EQ(file.contents(), file.expected());
  EXPECT_EQ(std::filesystem::file_size(dir_ / "segment"), file.size());

  // The writer's stores land as usual; the thread let go of its hold.
  std::memcpy(data + 10 * kPage, "stored", 6);
  EXPECT_EQ(file.contents().substr(10 * kPage, 6), "stored");
  EXPECT_TRUE(eventually([&] { return mapping.use_count() == 1; }));
  release_mapping(std::move(mapping));
  EXPECT_TRUE(eventually([&] { return unmapped(data); }));
}

TEST_F(PrefaultThread, MappingCutUnderItAndReleasedLaterIsNoFault) {
  MappedFile file(dir_ / "segment", 32);
  auto mapping = std::make_shared<const SharedMapping>(file.data(), file.size());
  prefault_mapping(mapping, 0);
  // The writer cuts the file to its records while the thread may still be at
  // work on the pages past them: those end the work, with no signal.
  const int fd = ::open((dir_ / "segment").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kPage)), 0);
  ::close(fd);
  std::uint8_t* const data = file.data();
  release_mapping(std::move(mapping));
  EXPECT_TRUE(eventually([&] { return unmapped(data); }));
  EXPECT_EQ(file.contents(kPage), file.expected().substr(0, kPage));
}

// What a forked child found wrong, one line per failed check (empty when
// all held), for the parent to print: an exit status alone cannot say which
// check failed or what the kernel answered.
std::string forked_child_faults(std::uint8_t* data, std::size_t size) {
  std::string faults;
  auto mapping = std::make_shared<const SharedMapping>(data, size);
  prefault_mapping(mapping, 0);
  const std::vector<bool> pages = resident(data, size);
  const auto faulted = static_cast<std::size_t>(std::count(pages.begin(), pages.end(), true));
  if (faulted != pages.size()) {
    // Whether the kernel faults the range in when asked again, and why not.
    const int refused = ::madvise(data, size, MADV_POPULATE_WRITE) == 0 ? 0 : errno;
    faults += std::to_string(faulted) + " of " + std::to_string(pages.size()) +
              " pages resident after prefault_mapping; asked again, the kernel " +
              (refused == 0 ? std::string("faulted them in") : "refused: " + std::string(std::strerror(refused))) +
              "\n";
  }
  release_mapping(std::move(mapping));
  unsigned char flag = 0;
  if (::mincore(data, kPage, &flag) == 0) {
    faults += "still mapped after release_mapping\n";
  } else if (errno != ENOMEM) {
    faults += "mincore after release_mapping: " + std::string(std::strerror(errno)) + "\n";
  }
  return faults;
}

TEST_F(PrefaultThread, ForkedChildDoesTheWorkItselfAtOnce) {
  // The parent's thread runs, and keeps running while the fixture holds it.
  // It is asked until it takes work: a holder that went just before this
  // test may still be joining it, and a child forked from a process with no
  // thread running would start its own.
  ASSERT_TRUE(eventually([] { return run_on_prefault_thread([] {}); }));
  MappedFile file(dir_ / "segment", 16);
  int report[2];
  ASSERT_EQ(::pipe(report), 0) << std::strerror(errno);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    // No thread here: each call must be done when it returns.
    ::close(report[0]);
    const std::string faults = forked_child_faults(file.data(), file.size());
    const bool written = ::write(report[1], faults.data(), faults.size()) == static_cast<ssize_t>(faults.size());
    ::_exit(faults.empty() && written ? 0 : 1);
  }
  ::close(report[1]);
  const SharedMapping parent_hold(file.data(), file.size());
  std::string faults;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    faults.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child status " << status << "\n" << faults;
  EXPECT_EQ(WEXITSTATUS(status), 0) << faults;
}

// Names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out.push_back(name);
  }
  return out;
}

TEST_F(PrefaultThread, LastHolderGoingJoinsTheThreadAndLaterWorkIsTheCallers) {
  MappedFile file(dir_ / "segment", 8);
  {
    PrefaultThreadUse second;
    auto mapping = std::make_shared<const SharedMapping>(file.data(), file.size());
    prefault_mapping(mapping, 0);
    EXPECT_TRUE(eventually([&] { return all_of(resident(file.data(), file.size()), 0, 8); }));
  }
  std::vector<std::string> names = thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "velmor-prefault"), names.end()) << "one holder is left";
  use_.reset();
  // The join returns once the thread has run its last instruction; the
  // kernel may list its task under /proc a moment longer, so the listing is
  // read until the task goes. A thread left running never goes.
  EXPECT_TRUE(eventually([] {
    const std::vector<std::string> left = thread_names();
    return std::find(left.begin(), left.end(), "velmor-prefault") == left.end();
  })) << "joined with its last holder";
  // Nothing holds the thread: the caller does the work, at once.
  MappedFile later(dir_ / "later", 8);
  std::uint8_t* const data = later.data();
  auto mapping = std::make_shared<const SharedMapping>(data, later.size());
  prefault_mapping(mapping, 0);
  EXPECT_TRUE(all_of(resident(data, later.size()), 0, 8));
  release_mapping(std::move(mapping));
  EXPECT_TRUE(unmapped(data));
}

}  // namespace
}  // namespace velmor::storage
