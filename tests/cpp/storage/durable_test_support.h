#pragma once
// A durable database over a fresh temporary directory: the options, open
// and close that every durable runtime test starts from.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "directory_test_support.h"
#include "runtime_fixture.h"
#include "storage/api/durable_open.h"
#include "storage/backend/object_backend.h"

namespace velmor::storage {

// "key00042": keys that sort in number order.
inline std::string numbered_key(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "key%05d", i);
  return k;
}

// A 1000-byte value that names its round and key, so a read of a stale
// version shows which one it got.
inline std::string round_value(int round, int i) {
  std::string v = "r" + std::to_string(round) + "-" + std::to_string(i) + "-";
  v.resize(1000, static_cast<char>('a' + (i + round) % 26));
  return v;
}

class DurableDirectoryTest : public TemporaryDirectoryTest {
 protected:
  void SetUp() override {
    TemporaryDirectoryTest::SetUp();
    std::filesystem::create_directories(root_);
  }

  // Inline maintenance: every pass runs on the calling thread, so a test
  // sees a pass's effects when the call that woke it returns.
  static OpenOptions durable_options(std::uint64_t memory_budget, OpenMode mode = OpenMode::DurableLocalStandard) {
    OpenOptions o;
    o.mode = mode;
    o.memory_budget = memory_budget;
    o.background_inline = 1;
    return o;
  }

  // The database in the test's directory, or over `backend` when given.
  testing::OpenedRuntime open_durable(const OpenOptions& options, BackendHandle backend = nullptr) {
    if (!backend) backend = new_object_backend(BackendChoice::LocalDirectory, root_);
    auto opened = testing::must(open_durable_runtime(options, std::move(backend)), "opening a durable runtime");
    return testing::OpenedRuntime{opened.first, std::move(opened.second)};
  }

  static void close_durable(testing::OpenedRuntime& rt) {
    auto closed = close_runtime(*rt.runtime);
    ASSERT_TRUE(closed.has_value()) << (closed ? "" : closed.error().message());
  }
};

// A directory opened strictly or lossily with otherwise equal options, and
// twenty rows written into it: checkpointed by a clean close, or left in the
// log. `wal_segment_size_` (when set) makes the rows span several segments.
class RecoveryModeTest : public DurableDirectoryTest {
 protected:
  OpenOptions options(bool strict) const {
    OpenOptions o = durable_options(64ull << 20);
    o.strict_recovery = strict;
    if (wal_segment_size_ != 0) o.wal_segment_size = wal_segment_size_;
    return o;
  }

  std::expected<std::pair<RuntimeDescriptor, std::shared_ptr<StorageRuntime>>, StorageApiError> try_open(bool strict) {
    return open_durable_runtime(options(strict), new_object_backend(BackendChoice::LocalDirectory, root_));
  }

  void write_rows(bool close) {
    testing::OpenedRuntime rt = open_durable(options(true));
    ASSERT_TRUE(rt.runtime);
    for (int i = 0; i < 20; ++i) {
      testing::put(*rt.runtime, testing::main_branch(), numbered_key(i), "v" + std::to_string(i));
    }
    if (close) {
      close_durable(rt);
    } else {
      rt = testing::OpenedRuntime{};
    }
  }

  std::uint64_t wal_segment_size_ = 0;
};

}  // namespace velmor::storage
