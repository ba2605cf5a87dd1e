#pragma once
// What a hub says about one dataset in a listing, and one page of a listing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/time/rfc3339.h"
#include "hub/protocol/wire_decoder.h"
#include "hub/protocol/wire_enums.h"

namespace velmor::hub::protocol {

struct DatasetSummary {
  std::string name;
  std::string description;
  std::uint64_t size_bytes = 0;
  std::uint64_t downloads = 0;
  std::vector<PrimitiveType> primitives;
  std::vector<std::string> tasks;
  std::vector<std::string> tags;
  std::string license;
  std::string default_branch;
  time::DateTime last_updated;
  std::optional<DatasetBadge> badge;
  bool operator==(const DatasetSummary&) const = default;
};

template <class Item>
struct PaginationEnvelope {
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::vector<Item> items;
  bool operator==(const PaginationEnvelope&) const = default;
};

WireResult<DatasetSummary> read_dataset_summary(WireDecoder& decoder);
WireResult<PaginationEnvelope<DatasetSummary>> parse_dataset_page(std::string_view body);

// The eleven summary keys in declaration order (the order missing keys are
// reported in).
inline constexpr std::array<std::string_view, 11> kDatasetSummaryKeys = {
    "name", "description", "size_bytes", "downloads", "primitives", "tasks",
    "tags", "license",     "default_branch", "last_updated", "badge"};

}  // namespace velmor::hub::protocol
