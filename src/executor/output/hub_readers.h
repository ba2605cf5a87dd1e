#pragma once
// Readers of the executor's Hub records from JSON values. They are where the
// executor checks that a hub answer fits this build's records: unknown keys
// are skipped, every known key has one accepted JSON kind, and the first
// fault ends the read with one message in the JSON reader's words
// ("missing field `items`", "invalid type: null, expected a sequence").
//
// Contract on the input: objects hold their keys in ascending byte order,
// each key once, at every depth (the form json::normalize_dynamic leaves);
// members are visited in that order, so the first fault reported is the one
// of the smallest key. A failed read returns no part of the record.
//
// Records other than the card also read from an array of their fields in
// declaration order; the card reads only from an object.

#include <cstdint>
#include <expected>
#include <string>

#include "core/json/value.h"
#include "executor/output/hub_outputs.h"

namespace velmor::executor {

template <class T>
using HubReadResult = std::expected<T, std::string>;

HubReadResult<HubInfo> hub_info_from_value(json::Value value);
HubReadResult<HubDatasetPage> hub_dataset_page_from_value(json::Value value);
HubReadResult<HubRefList> hub_ref_list_from_value(json::Value value);
HubReadResult<HubYankedList> hub_yanked_list_from_value(json::Value value);
HubReadResult<HubDatasetSummary> hub_dataset_summary_from_value(json::Value value);
HubReadResult<HubRefEntry> hub_ref_entry_from_value(json::Value value);
HubReadResult<HubYankedEntry> hub_yanked_entry_from_value(json::Value value);
HubReadResult<HubDatasetCard> hub_dataset_card_from_value(json::Value value);
HubReadResult<HubVelmorFeatures> hub_velmor_features_from_value(json::Value value);
HubReadResult<HubBranchHighlight> hub_branch_highlight_from_value(json::Value value);
HubReadResult<HubProvenance> hub_provenance_from_value(json::Value value);

// A JSON integer from 0 to 2^64-1 ("... expected u64" otherwise).
HubReadResult<std::uint64_t> u64_from_value(const json::Value& value);
// A JSON integer from 0 to 2^32-1 ("... expected u32" otherwise).
HubReadResult<std::uint32_t> u32_from_value(const json::Value& value);

}  // namespace velmor::executor
