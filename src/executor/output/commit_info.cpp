#include "executor/output/commit_info.h"

#include <array>

#include "executor/output/payload_writer.h"

namespace velmor::executor {

std::string_view wire_name(DurabilityOutcome value) {
  static constexpr std::array<std::string_view, 4> kNames = {"not_durable", "standard", "always",
                                                              "uncertain"};
  return kNames[static_cast<std::size_t>(value)];
}

void CommitInfo::write(std::string& out) const {
  (void)RecordFields(out)
      .field("version", version)
      .field("timestamp", timestamp)
      .field("committed_at", committed_at)
      .field("durability", durability)
      .field("put_count", put_count)
      .field("delete_count", delete_count)
      .finish();
}

}  // namespace velmor::executor
