#include "executor/output/commit_info.h"

#include "executor/output/payload_writer.h"

namespace velmor::executor {

void CommitInfo::write(std::string& out) const {
  (void)RecordFields(out)
      .field("version", version)
      .field("timestamp", timestamp)
      .field("committed_at", committed_at)
      .field("durability", engine::durability_name(durability))
      .field("put_count", put_count)
      .field("delete_count", delete_count)
      .finish();
}

}  // namespace velmor::executor
