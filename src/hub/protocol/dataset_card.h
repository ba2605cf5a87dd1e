#pragma once
// The dataset card: the hub's full description of one dataset. The summary's
// keys stand at the card's top level beside the card's own keys, so the card
// is read in two stages: its own keys straight from the body, every other
// member buffered, then the summary out of the buffer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/time/rfc3339.h"
#include "hub/protocol/card_blocks.h"
#include "hub/protocol/content_hash.h"
#include "hub/protocol/dataset_summary.h"
#include "hub/protocol/wire_decoder.h"

namespace velmor::hub::protocol {

struct DatasetCard {
  DatasetSummary summary;
  std::string owner;
  std::string summary_excerpt;
  time::DateTime created;
  ContentHash manifest_hash;
  std::string engine_version_required;
  std::string format_version;
  std::uint32_t capability_registry_version = 0;
  std::string clone_command;
  std::string readme;
  std::map<std::string, std::string> quick_start_snippets;
  std::map<std::string, json::Value> frontmatter_extras;
  std::optional<SamplePreview> sample_preview;
  std::optional<DatasetSchema> schema;
  std::optional<VelmorFeatures> velmor_features;
  std::optional<std::string> citation;
  std::optional<Provenance> provenance;
  bool operator==(const DatasetCard&) const = default;
};

WireResult<DatasetCard> parse_dataset_card(std::string_view body);

}  // namespace velmor::hub::protocol
