/*
 * Works out the memory figures by trying sources in order of precedence. A usable override ends
 * the detection at once; otherwise the available figure comes from meminfo, and the limit from the
 * control group files, lowered by the address-space headroom when that is smaller. The parsers
 * take text and touch no files, so each can be exercised without a live system. A source that
 * cannot be read or parsed leaves its figure absent and the detection goes on.
 */
#include "storage/lifecycle/host_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace velmor::storage {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    if (c < 0x80) extra = 0;
    else if ((c & 0xE0) == 0xC0 && c >= 0xC2) extra = 1;
    else if ((c & 0xF0) == 0xE0) extra = 2;
    else if ((c & 0xF8) == 0xF0 && c <= 0xF4) extra = 3;
    else return false;
    // The last continuation byte sits at i + extra and must lie inside the text; a sequence cut
    // off at the end is refused before the loop reads past it.
    if (extra > 0 && i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value never wraps. With 1844674407370955161 read so far, a
    // final 5 gives exactly UINT64_MAX and passes, while a final 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> parse_meminfo_available(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  while (!meminfo.empty()) {
    auto nl = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, nl);
    // The rest of the text is advanced before the line is examined, so every continue below moves
    // on to the next line. A last line without a newline is still read.
    meminfo = nl == std::string_view::npos ? std::string_view{} : meminfo.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 13 || line.substr(0, kKey.size()) != kKey) continue;

    std::string_view rest = line.substr(kKey.size());
    // Each call takes the next word off the front of the rest, so the number must be asked for
    // before the unit.
    auto next_word = [&rest]() -> std::optional<std::string_view> {
      while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
      if (rest.empty()) return std::nullopt;
      std::size_t end = 0;
      while (end < rest.size() && !is_space(rest[end])) ++end;
      std::string_view word = rest.substr(0, end);
      rest.remove_prefix(end);
      return word;
    };
    auto number_word = next_word();
    if (!number_word) continue;
    auto number = parse_unsigned_decimal(*number_word);
    if (!number) continue;
    auto unit = next_word();
    // A missing unit is read as kB, so "MemAvailable: 2048" and "MemAvailable: 2048 kB" both give
    // 2097152 bytes. The bound below is 2^54 because 2^54 * 1024 is 2^64, one past the largest
    // value.
    if (!unit || *unit == "kB") {
      // Kibibytes: taken only when the byte figure cannot overflow.
      if (*number < (std::uint64_t{1} << 54)) return *number * 1024;
      continue;
    }
    if (*unit == "B") return *number;
  }
  return std::nullopt;
}

// The page size must not be zero, since it is a divisor here. A limit of 1000000 with 100 pages of
// 4096 bytes mapped leaves 590400; a limit at or below the mapped size leaves 0, not a wrapped
// difference.
std::uint64_t address_space_headroom(std::uint64_t limit, std::string_view statm, std::uint64_t page_bytes) {
  statm = trim(statm);
  const auto pages = parse_unsigned_decimal(statm.substr(0, statm.find(' ')));
  const std::uint64_t mapped = pages && *pages <= UINT64_MAX / page_bytes ? *pages * page_bytes : 0;
  return limit > mapped ? limit - mapped : 0;
}

std::optional<std::uint64_t> parse_cgroup_limit(std::string_view content) {
  std::string_view text = trim(content);
  if (text.empty() || text == "max") return std::nullopt;
  auto value = parse_unsigned_decimal(text);
  if (!value || *value >= kUnlimitedCgroupBytes) return std::nullopt;
  return value;
}

HostMemory detect_host_memory() { return detect_host_memory(HostMemorySources{}); }

HostMemory detect_host_memory(const HostMemorySources& sources) {
  std::optional<std::string> env = sources.env_override;
  // The override passed in wins over the environment and is honoured even when read_process_env is
  // false.
  if (!env && sources.read_process_env) {
    if (const char* raw = std::getenv(kHostMemoryEnvVar)) env = std::string(raw);
  }
  if (env && valid_utf8(*env)) {
    // A usable override skips every other source, so no limit is reported with it. A malformed one
    // is ignored and the detection continues below.
    if (auto bytes = parse_unsigned_decimal(trim(*env))) {
      return HostMemory{.available_bytes = bytes, .limit_bytes = std::nullopt};
    }
  }

  HostMemory memory;
  if (auto meminfo = read_file(sources.proc_root + "/meminfo")) {
    memory.available_bytes = parse_meminfo_available(*meminfo);
  }
  if (auto v2 = read_file(sources.sys_root + "/fs/cgroup/memory.max")) {
    memory.limit_bytes = parse_cgroup_limit(*v2);
  }
  // The older control group path is tried when the newer file is missing, malformed or says there
  // is no limit.
  if (!memory.limit_bytes) {
    if (auto v1 = read_file(sources.sys_root + "/fs/cgroup/memory/memory.limit_in_bytes")) {
      memory.limit_bytes = parse_cgroup_limit(*v1);
    }
  }
  // An address-space limit (ulimit -v) bounds what this process can allocate
  // as surely as a control group does.
  struct rlimit rl {};
  if (sources.read_process_env && ::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t headroom =
        address_space_headroom(static_cast<std::uint64_t>(rl.rlim_cur),
                               read_file(sources.proc_root + "/self/statm").value_or(""),
                               page > 0 ? static_cast<std::uint64_t>(page) : 4096);
    if (!memory.limit_bytes || headroom < *memory.limit_bytes) memory.limit_bytes = headroom;
  }
  return memory;
}

}  // namespace velmor::storage
