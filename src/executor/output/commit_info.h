#pragma once
// The commit a write made, as the outputs report it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::executor {

// The durability a commit reached. standard and always are the two durable
// modes a database is opened with.
enum class DurabilityOutcome : std::uint8_t { NotDurable, Standard, Always, Uncertain };

std::string_view wire_name(DurabilityOutcome value);

struct CommitInfo {
  std::uint64_t version = 0;                  // the commit version
  std::uint64_t timestamp = 0;                // microseconds since the Unix epoch
  std::optional<std::uint64_t> committed_at{};  // null when the commit records none
  DurabilityOutcome durability = DurabilityOutcome::NotDurable;
  std::uint64_t put_count = 0;
  std::uint64_t delete_count = 0;

  void write(std::string& out) const;

  friend bool operator==(const CommitInfo&, const CommitInfo&) = default;
};

}  // namespace velmor::executor
