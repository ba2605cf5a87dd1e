#pragma once
// Records of the dataset hub commands. An absent hub_url lets the hub client
// resolve the hub from the environment and the configuration files.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "executor/command/command.h"
#include "executor/command/records/enums.h"

namespace velmor::executor::cmd {

struct HubClone : CommandBody {
  std::string dataset;
  std::optional<std::string> branch;  // absent: the dataset's default branch
  std::string dest;
  std::optional<std::string> hub_url;
};

struct HubInfo : CommandBody {
  std::optional<std::string> hub_url;
};

struct HubListDatasets : CommandBody {
  std::optional<std::string> hub_url;
  std::vector<std::string> tasks;
  std::vector<std::string> tags;
  std::vector<std::string> primitives;
  std::optional<std::string> license;
  std::optional<std::uint64_t> size_min_bytes;
  std::optional<std::uint64_t> size_max_bytes;
  std::optional<HubDatasetSort> sort;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> offset;
};

struct HubGetDataset : CommandBody {
  std::string name;
  std::optional<std::string> hub_url;
};

struct HubListRefs : CommandBody {
  std::string dataset;
  std::optional<std::string> hub_url;
};

struct HubListYanked : CommandBody {
  std::optional<std::string> since;
  std::optional<std::string> hub_url;
};

}  // namespace velmor::executor::cmd
