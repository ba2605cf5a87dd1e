#pragma once
// The hub's wire records as the executor's Hub records. Every conversion
// writes the wire record into a JSON value in its wire form (objects ordered
// by key, absent optional members left out, timestamps rendered anew in RFC
// 3339 normal form) and reads the Hub record back from that value, so the two
// record families meet only through their JSON keys and value kinds. An
// answer that fails either step does not fit this build's records and ends
// the hub command with "unavailable.executor.hub_transport" and the message
// "the hub response does not match this build's schema (a newer hub protocol
// revision?) — upgrade velmor: " followed by the failing step's message.

#include <expected>
#include <string>

#include "core/json/value.h"
#include "executor/errors/executor_error.h"
#include "executor/output/hub_outputs.h"
#include "hub/protocol/dataset_card.h"
#include "hub/protocol/dataset_summary.h"
#include "hub/protocol/refs.h"
#include "hub/protocol/server_info.h"
#include "hub/protocol/yanked_list.h"

namespace velmor::executor {

// Writers: the wire record's JSON value, or the message of the one thing that
// cannot be written (a timestamp outside what RFC 3339 text can say).
using HubValueResult = std::expected<json::Value, std::string>;
HubValueResult info_to_value(hub::protocol::InfoResponse info);
HubValueResult dataset_page_to_value(hub::protocol::PaginationEnvelope<hub::protocol::DatasetSummary> page);
HubValueResult dataset_card_to_value(hub::protocol::DatasetCard card);
HubValueResult ref_list_to_value(hub::protocol::RefList refs);
HubValueResult yanked_list_to_value(hub::protocol::YankedList list);

// The schema-mismatch error carrying `message`.
ExecutorError hub_schema_mismatch(std::string_view message);

std::expected<HubInfo, ExecutorError> convert_hub_info(hub::protocol::InfoResponse info);
std::expected<HubDatasetPage, ExecutorError> convert_dataset_page(
    hub::protocol::PaginationEnvelope<hub::protocol::DatasetSummary> page);
std::expected<HubDatasetCard, ExecutorError> convert_dataset_card(hub::protocol::DatasetCard card);
std::expected<HubRefList, ExecutorError> convert_ref_list(hub::protocol::RefList refs);
std::expected<HubYankedList, ExecutorError> convert_yanked_list(hub::protocol::YankedList list);

}  // namespace velmor::executor
