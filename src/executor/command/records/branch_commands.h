#pragma once
// Records of the branch commands. Here `branch` names the branch acted on (or
// the new branch of a fork) and is always given.

#include <cstdint>
#include <optional>
#include <string>

#include "executor/command/command.h"
#include "executor/command/records/enums.h"

namespace velmor::executor::cmd {

struct BranchList : CommandBody {};

struct BranchGet : CommandBody {
  std::string branch;
};

struct BranchDiff : CommandBody {
  std::string branch_a;
  std::string branch_b;
  std::optional<std::uint64_t> at_timestamp;  // microseconds since the Unix epoch
};

struct BranchCreate : CommandBody {
  std::string branch;
};

struct BranchForkCurrent : CommandBody {
  std::string source;
  std::string branch;
};

struct BranchForkAtVersion : CommandBody {
  std::string source;
  std::string branch;
  std::uint64_t version = 0;
};

struct BranchForkAtTimestamp : CommandBody {
  std::string source;
  std::string branch;
  std::uint64_t timestamp = 0;  // microseconds since the Unix epoch
};

struct BranchDelete : CommandBody {
  std::string branch;
};

struct BranchMerge : CommandBody {
  std::string source;
  std::string target;
  MergeStrategy strategy = MergeStrategy::Strict;
};

struct BranchPreview : CommandBody {
  std::string source;
  std::string target;
  MergeStrategy strategy = MergeStrategy::Strict;
};

}  // namespace velmor::executor::cmd
