#pragma once
// How much memory the host lets this process use, as the budget derivation
// sees it: the available memory the kernel reports and an optional limit, the
// tighter of the control group's limit and the address space the process's
// RLIMIT_AS still leaves it. Every unreadable or malformed source counts as absent; the
// detection never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::storage {

struct HostMemory {
  std::optional<std::uint64_t> available_bytes;
  std::optional<std::uint64_t> limit_bytes;

  friend bool operator==(const HostMemory&, const HostMemory&) = default;
};

// Where the detection reads from. The defaults are the live system; tests
// point the roots at a fixture directory and pass the override directly.
struct HostMemorySources {
  std::string proc_root = "/proc";
  std::string sys_root = "/sys";
  // When set, used in place of the process's VELMOR_HOST_MEMORY_BYTES.
  std::optional<std::string> env_override;
  // When false, neither the process environment nor its address-space limit
  // (RLIMIT_AS) is consulted at all.
  bool read_process_env = true;
};

inline constexpr const char* kHostMemoryEnvVar = "VELMOR_HOST_MEMORY_BYTES";

// Control group limits at or above this value mean "no limit" (the kernel
// writes a page-rounded i64::MAX there when none is configured).
inline constexpr std::uint64_t kUnlimitedCgroupBytes = 0x7ffffffffffff000ULL;

HostMemory detect_host_memory();
HostMemory detect_host_memory(const HostMemorySources& sources);

// Unsigned decimal with an optional leading "+", no other characters and no
// overflow; anything else is absent. Surrounding white space is not trimmed.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// The address space an RLIMIT_AS soft limit of `limit` bytes still leaves a
// process whose /proc/self/statm reads `statm` (its first figure: pages
// mapped, of `page_bytes` each). An unreadable statm counts as nothing mapped.
std::uint64_t address_space_headroom(std::uint64_t limit, std::string_view statm, std::uint64_t page_bytes);

// The MemAvailable figure of a /proc/meminfo text, in bytes.
std::optional<std::uint64_t> parse_meminfo_available(std::string_view meminfo);

// A control group memory limit file's content; "max", empty, malformed or
// the unlimited sentinel give absent.
std::optional<std::uint64_t> parse_cgroup_limit(std::string_view content);

}  // namespace velmor::storage
