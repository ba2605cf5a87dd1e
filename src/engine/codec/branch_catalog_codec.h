#pragma once
// The five control-row payloads of the branch catalog (frame in
// control_payload.h):
//   branch record        "velmor.engine.branch-record"         label "branch catalog"
//   branch index         "velmor.engine.branch-index"          label "branch index"
//   pending branch index "velmor.engine.branch-pending-index"  label "pending branch index"
//   default branch       "velmor.engine.branch-default"        label "default branch"
//   pending record       "velmor.engine.branch-pending"        label "pending branch record"
//
// Record body, in order: name, branch id, storage branch id, generation (u64),
// status (byte 0/1), parent flag (byte) [parent name, parent id, parent
// generation, fork version, optional fork timestamp], optional created
// version, optional deleted version, state revision (u64), merge parent flag
// (byte) [source name, source id, source generation, merged version, optional
// merged timestamp, optional source merged version]. Older writers stopped
// after the state revision, or before the source merged version; both forms
// still read.
//
// Stored names are checked with the branch name rule and fail with that
// rule's own error.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/codec/branch_record.h"
#include "engine/codec/control_payload.h"
#include "engine/error/engine_error.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

inline constexpr std::string_view kBranchCatalogLabel = "branch catalog";
inline constexpr std::string_view kPendingBranchRecordLabel = "pending branch record";
inline constexpr std::string_view kBranchIndexLabel = "branch index";
inline constexpr std::string_view kPendingBranchIndexLabel = "pending branch index";
inline constexpr std::string_view kDefaultBranchLabel = "default branch";

// A name list holds at most this many names (its count is a u16).
inline constexpr std::size_t kMaxBranchNameListEntries = 65535;

void write_branch_record_body(storage::Bytes& out, const BranchRecord& record);
// Fields of the body with `name_label` for the three names; no end check.
std::expected<BranchRecord, EngineError> read_branch_record_body(ControlPayloadReader& reader,
                                                                 std::string_view name_label);

storage::Bytes encode_branch_record(const BranchRecord& record);
std::expected<BranchRecord, EngineError> decode_branch_record(storage::BytesView value);

// `family` is kBranchIndexFamily or kPendingBranchIndexFamily. Names are
// written in the order given; 65536 names or more fail with
// "invalid_argument.engine.branch_catalog".
std::expected<storage::Bytes, EngineError> encode_branch_name_list(std::string_view family,
                                                                   const std::vector<std::string>& names);
// The names in stored order (order and repeats are the caller's to judge).
std::expected<std::vector<std::string>, EngineError> decode_branch_name_list(storage::BytesView value,
                                                                             std::string_view family,
                                                                             std::string_view label);

storage::Bytes encode_default_branch(std::string_view name);
std::expected<std::string, EngineError> decode_default_branch(storage::BytesView value);

storage::Bytes encode_pending_branch_record(const BranchRecord& record, PendingBranchOperationKind kind);
std::expected<PendingBranchRecord, EngineError> decode_pending_branch_record(storage::BytesView value);

}  // namespace velmor::engine
