// Host memory detection against a fixture /proc and /sys tree.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "storage/lifecycle/host_memory.h"

namespace velmor::storage {
namespace {

namespace fs = std::filesystem;

class HostMemoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel apart; the removal below
    // clears a tree left by an earlier run with the same name.
    root_ = fs::temp_directory_path() /
            ("velmor-host-memory-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "proc");
    fs::create_directories(root_ / "sys/fs/cgroup/memory");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The parent directory must be one that SetUp made, since an output stream creates no
  // directories and a failed open is not reported here.
  void write(const std::string& rel, const std::string& content) {
    std::ofstream out(root_ / rel, std::ios::binary);
    out << content;
  }

  HostMemorySources sources() const {
    HostMemorySources s;
    s.proc_root = (root_ / "proc").string();
    s.sys_root = (root_ / "sys").string();
    // Keeps a variable set in the developer's shell from overriding the fixture files.
    s.read_process_env = false;
    return s;
  }

  fs::path root_;
};

TEST(HostMemoryParse, UnsignedDecimalRules) {
  EXPECT_EQ(parse_unsigned_decimal("4096"), 4096u);
  EXPECT_EQ(parse_unsigned_decimal("+4096"), 4096u);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), UINT64_MAX);
  // Nothing is trimmed or wrapped: one past UINT64_MAX is refused, as is a number with a space on
  // either side.
  for (const char* bad : {"", "+", "-", "-1", "4096kB", "18446744073709551616", " 1", "1 "}) {
    EXPECT_EQ(parse_unsigned_decimal(bad), std::nullopt) << bad;
  }
}

TEST(HostMemoryParse, MeminfoUnits) {
  EXPECT_EQ(parse_meminfo_available("MemAvailable:   1000 kB\n"), 1024000u);
  // A missing unit counts as kB, so 1000 gives 1000 * 1024 = 1024000; an unknown unit makes the
  // line unusable instead.
  EXPECT_EQ(parse_meminfo_available("MemAvailable:   1000\n"), 1024000u);
  EXPECT_EQ(parse_meminfo_available("MemAvailable:   1000 B\n"), 1000u);
  EXPECT_EQ(parse_meminfo_available("MemAvailable:   1000 MB\n"), std::nullopt);
  // A skipped line lets a later valid line answer; CRLF endings are accepted.
  EXPECT_EQ(parse_meminfo_available("MemAvailable:   x kB\r\nMemAvailable:   2 kB\r\n"), 2048u);
  // Kibibyte figures that would overflow bytes are skipped.
  EXPECT_EQ(parse_meminfo_available("MemAvailable: 18014398509481984 kB\n"), std::nullopt);
  EXPECT_EQ(parse_meminfo_available("MemTotal:       8000 kB\n"), std::nullopt);
}

TEST(HostMemoryParse, CgroupLimits) {
  EXPECT_EQ(parse_cgroup_limit("max\n"), std::nullopt);
  EXPECT_EQ(parse_cgroup_limit(""), std::nullopt);
  // The cut-off is 2^63 - 4096: that value reads as no limit, and one less is a real limit.
  EXPECT_EQ(parse_cgroup_limit("9223372036854771712\n"), std::nullopt);
  EXPECT_EQ(parse_cgroup_limit("9223372036854771711\n"), 9223372036854771711u);
  EXPECT_EQ(parse_cgroup_limit(" 2147483648 \n"), 2147483648u);
}

TEST_F(HostMemoryFixture, ReadsMeminfoAndCgroupV2) {
  write("proc/meminfo", "MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    8000000 kB\n");
  write("sys/fs/cgroup/memory.max", "2147483648\n");
  write("sys/fs/cgroup/memory/memory.limit_in_bytes", "1000\n");
  HostMemory m = detect_host_memory(sources());
  EXPECT_EQ(m.available_bytes, 8000000ull * 1024);
  // The v2 limit wins; the v1 file is not consulted.
  EXPECT_EQ(m.limit_bytes, 2147483648u);
}

TEST_F(HostMemoryFixture, FallsBackToCgroupV1WhenV2IsUnlimited) {
  write("sys/fs/cgroup/memory.max", "max\n");
  write("sys/fs/cgroup/memory/memory.limit_in_bytes", "536870912\n");
  HostMemory m = detect_host_memory(sources());
  // No meminfo was written, so available memory stays empty while the limit is still found; a
  // missing source for one does not spoil the other.
  EXPECT_EQ(m.available_bytes, std::nullopt);
  EXPECT_EQ(m.limit_bytes, 536870912u);
}

TEST(HostMemoryParse, AddressSpaceHeadroom) {
  // Headroom is the limit less the first statm field counted in pages: 1000 * 4096 = 4096000 bytes
  // off 2 GiB.
  EXPECT_EQ(address_space_headroom(std::uint64_t{2} << 30, "1000 200 30 4 0 50 0\n", 4096),
            (std::uint64_t{2} << 30) - 1000 * 4096);
  // Mapped at or past the limit: nothing is left.
  EXPECT_EQ(address_space_headroom(4096000, "1000 200 30 4 0 50 0\n", 4096), 0u);
  // One byte under what is mapped must give 0; a plain unsigned subtraction would wrap to
  // UINT64_MAX.
  EXPECT_EQ(address_space_headroom(4095999, "1000 200\n", 4096), 0u);
  // An unreadable statm counts as nothing mapped.
  for (const char* statm : {"", "x 1", "99999999999999999999 1"}) {
    EXPECT_EQ(address_space_headroom(1 << 20, statm, 4096), 1u << 20) << statm;
  }
}

TEST_F(HostMemoryFixture, MissingFilesGiveNothing) {
  HostMemory m = detect_host_memory(sources());
  EXPECT_EQ(m, HostMemory{});
}

TEST_F(HostMemoryFixture, OverrideShortCircuitsTheFiles) {
  write("proc/meminfo", "MemAvailable:    8000000 kB\n");
  write("sys/fs/cgroup/memory.max", "2147483648\n");
  auto s = sources();
  // Surrounding spaces are accepted here though the decimal parser refuses them, so they are
  // stripped before the number is parsed.
  s.env_override = "  +4096  ";
  HostMemory m = detect_host_memory(s);
  EXPECT_EQ(m.available_bytes, 4096u);
  // The cgroup file holds a limit, yet none is reported: a valid override stands in for both
  // figures.
  EXPECT_EQ(m.limit_bytes, std::nullopt);

  // Invalid overrides are ignored and the files are read.
  for (const char* bad : {"4096kB", "-1", ""}) {
    s.env_override = bad;
    HostMemory f = detect_host_memory(s);
    EXPECT_EQ(f.available_bytes, 8000000ull * 1024) << bad;
    EXPECT_EQ(f.limit_bytes, 2147483648u) << bad;
  }
}

TEST_F(HostMemoryFixture, ProcessEnvironmentVariableIsRead) {
  auto s = sources();
  // sources() turns the environment off, so this test must turn it on. No files are written, so
  // the figure can come only from the variable, which is unset straight after detection to keep it
  // from later tests in this process.
  s.read_process_env = true;
  ::setenv(kHostMemoryEnvVar, "123456789", 1);
  HostMemory m = detect_host_memory(s);
  ::unsetenv(kHostMemoryEnvVar);
  EXPECT_EQ(m.available_bytes, 123456789u);
  EXPECT_EQ(m.limit_bytes, std::nullopt);
}

}  // namespace
}  // namespace velmor::storage
