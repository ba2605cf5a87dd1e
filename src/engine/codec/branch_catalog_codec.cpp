#include "engine/codec/branch_catalog_codec.h"

#include <utility>

#include "engine/control/engine_try.h"
#include "engine/validation/names.h"

namespace velmor::engine {

namespace {

constexpr std::string_view kBranchCatalogCode = "data_loss.engine.branch_catalog";

// Reads a name and applies the branch name rule, whose error is returned as
// it stands.
std::expected<std::string, EngineError> read_branch_name(ControlPayloadReader& reader, std::string_view label) {
  auto name = read_control_name(reader, label);
  if (!name) return name;
  if (auto valid = validate_branch_name(*name); !valid) return std::unexpected(std::move(valid.error()));
  return name;
}

}  // namespace

void write_branch_record_body(storage::Bytes& out, const BranchRecord& record) {
  put_control_name(out, record.name);
  put_control_id(out, record.branch_id);
  put_control_id(out, record.storage_branch_id);
  put_control_u64(out, record.generation);
  put_control_byte(out, static_cast<std::uint8_t>(record.status));
  if (record.parent) {
    put_control_byte(out, 1);
    put_control_name(out, record.parent->name);
    put_control_id(out, record.parent->branch_id);
    put_control_u64(out, record.parent->generation);
    put_control_u64(out, record.parent->fork_version);
    put_control_optional_u64(out, record.parent->fork_timestamp);
  } else {
    put_control_byte(out, 0);
  }
  put_control_optional_u64(out, record.created_at);
  put_control_optional_u64(out, record.deleted_at);
  put_control_u64(out, record.state_revision);
  if (record.merge_parent) {
    const MergeParent& merge = *record.merge_parent;
    put_control_byte(out, 1);
    put_control_name(out, merge.source_name);
    put_control_id(out, merge.source_branch_id);
    put_control_u64(out, merge.source_generation);
    put_control_u64(out, merge.merged_at);
    put_control_optional_u64(out, merge.merged_timestamp);
    put_control_optional_u64(out, merge.source_merged_version);
  } else {
    put_control_byte(out, 0);
  }
}

std::expected<BranchRecord, EngineError> read_branch_record_body(ControlPayloadReader& reader,
                                                                 std::string_view name_label) {
  BranchRecord record;
  VELMOR_ENGINE_TRY_ASSIGN(record.name, read_branch_name(reader, name_label));
  VELMOR_ENGINE_TRY_ASSIGN(record.branch_id, read_control_id(reader, "branch id"));
  VELMOR_ENGINE_TRY_ASSIGN(record.storage_branch_id, read_control_id(reader, "storage branch id"));
  VELMOR_ENGINE_TRY_ASSIGN(record.generation, read_control_u64(reader, "branch generation"));
  std::uint8_t status = 0;
  VELMOR_ENGINE_TRY_ASSIGN(status, read_control_byte(reader, "branch status"));
  if (status > 1) {
    return std::unexpected(EngineError::new_error(kBranchCatalogCode, "branch record has an invalid status"));
  }
  record.status = static_cast<BranchStatus>(status);

  std::uint8_t parent_flag = 0;
  VELMOR_ENGINE_TRY_ASSIGN(parent_flag, read_control_byte(reader, "parent flag"));
  if (parent_flag > 1) {
    return std::unexpected(EngineError::new_error(kBranchCatalogCode, "branch record has an invalid parent flag"));
  }
  if (parent_flag == 1) {
    BranchParent parent;
    VELMOR_ENGINE_TRY_ASSIGN(parent.name, read_branch_name(reader, name_label));
    VELMOR_ENGINE_TRY_ASSIGN(parent.branch_id, read_control_id(reader, "parent branch id"));
    VELMOR_ENGINE_TRY_ASSIGN(parent.generation, read_control_u64(reader, "parent generation"));
    VELMOR_ENGINE_TRY_ASSIGN(parent.fork_version, read_control_u64(reader, "fork version"));
    VELMOR_ENGINE_TRY_ASSIGN(parent.fork_timestamp, read_control_optional_u64(reader, "fork timestamp"));
    record.parent = std::move(parent);
  }
  VELMOR_ENGINE_TRY_ASSIGN(record.created_at, read_control_optional_u64(reader, "created version"));
  VELMOR_ENGINE_TRY_ASSIGN(record.deleted_at, read_control_optional_u64(reader, "deleted version"));
  VELMOR_ENGINE_TRY_ASSIGN(record.state_revision, read_control_u64(reader, "state revision"));

  // Records written before merges existed end here.
  if (!reader.has_more()) return record;
  std::uint8_t merge_flag = 0;
  VELMOR_ENGINE_TRY_ASSIGN(merge_flag, read_control_byte(reader, "merge parent flag"));
  if (merge_flag > 1) {
    return std::unexpected(
        EngineError::new_error(kBranchCatalogCode, "branch record has an invalid merge parent flag"));
  }
  if (merge_flag == 1) {
    MergeParent merge;
    VELMOR_ENGINE_TRY_ASSIGN(merge.source_name, read_branch_name(reader, name_label));
    VELMOR_ENGINE_TRY_ASSIGN(merge.source_branch_id, read_control_id(reader, "merge source branch id"));
    VELMOR_ENGINE_TRY_ASSIGN(merge.source_generation, read_control_u64(reader, "merge source generation"));
    VELMOR_ENGINE_TRY_ASSIGN(merge.merged_at, read_control_u64(reader, "merged version"));
    VELMOR_ENGINE_TRY_ASSIGN(merge.merged_timestamp, read_control_optional_u64(reader, "merged timestamp"));
    // Records written before the source merged version existed end here.
    if (reader.has_more()) {
      VELMOR_ENGINE_TRY_ASSIGN(merge.source_merged_version, read_control_optional_u64(reader, "source merged version"));
    }
    record.merge_parent = std::move(merge);
  }
  return record;
}

storage::Bytes encode_branch_record(const BranchRecord& record) {
  storage::Bytes out = begin_control_payload(kBranchRecordFamily);
  write_branch_record_body(out, record);
  return out;
}

std::expected<BranchRecord, EngineError> decode_branch_record(storage::BytesView value) {
  auto reader = open_control_payload(value, kBranchRecordFamily);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto record = read_branch_record_body(*reader, kBranchCatalogLabel);
  if (!record) return record;
  if (auto end = finish_control_payload(*reader, kBranchCatalogLabel); !end) {
    return std::unexpected(std::move(end.error()));
  }
  return record;
}

std::expected<storage::Bytes, EngineError> encode_branch_name_list(std::string_view family,
                                                                   const std::vector<std::string>& names) {
  if (names.size() > kMaxBranchNameListEntries) {
    return std::unexpected(EngineError::new_error("invalid_argument.engine.branch_catalog",
                                                  "branch catalog contains too many entries"));
  }
  storage::Bytes out = begin_control_payload(family);
  put_control_u16(out, static_cast<std::uint16_t>(names.size()));
  for (const auto& name : names) put_control_name(out, name);
  return out;
}

std::expected<std::vector<std::string>, EngineError> decode_branch_name_list(storage::BytesView value,
                                                                             std::string_view family,
                                                                             std::string_view label) {
  auto reader = open_control_payload(value, family);
  if (!reader) return std::unexpected(std::move(reader.error()));
  std::uint16_t count = 0;
  VELMOR_ENGINE_TRY_ASSIGN(count, read_control_u16(*reader, label));
  std::vector<std::string> names;
  names.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    auto name = read_branch_name(*reader, label);
    if (!name) return std::unexpected(std::move(name.error()));
    names.push_back(std::move(*name));
  }
  if (auto end = finish_control_payload(*reader, label); !end) return std::unexpected(std::move(end.error()));
  return names;
}

storage::Bytes encode_default_branch(std::string_view name) {
  storage::Bytes out = begin_control_payload(kDefaultBranchFamily);
  put_control_name(out, name);
  return out;
}

std::expected<std::string, EngineError> decode_default_branch(storage::BytesView value) {
  auto reader = open_control_payload(value, kDefaultBranchFamily);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto name = read_branch_name(*reader, kDefaultBranchLabel);
  if (!name) return name;
  if (auto end = finish_control_payload(*reader, kDefaultBranchLabel); !end) {
    return std::unexpected(std::move(end.error()));
  }
  return name;
}

storage::Bytes encode_pending_branch_record(const BranchRecord& record, PendingBranchOperationKind kind) {
  storage::Bytes out = begin_control_payload(kPendingBranchRecordFamily);
  put_control_byte(out, static_cast<std::uint8_t>(kind));
  write_branch_record_body(out, record);
  return out;
}

std::expected<PendingBranchRecord, EngineError> decode_pending_branch_record(storage::BytesView value) {
  auto reader = open_control_payload(value, kPendingBranchRecordFamily);
  if (!reader) return std::unexpected(std::move(reader.error()));
  std::uint8_t kind = 0;
  VELMOR_ENGINE_TRY_ASSIGN(kind, read_control_byte(*reader, "pending operation kind"));
  if (kind > 2) {
    return std::unexpected(
        EngineError::new_error(kBranchCatalogCode, "pending branch record has an invalid operation kind"));
  }
  auto record = read_branch_record_body(*reader, kPendingBranchRecordLabel);
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto end = finish_control_payload(*reader, kPendingBranchRecordLabel); !end) {
    return std::unexpected(std::move(end.error()));
  }
  return PendingBranchRecord{static_cast<PendingBranchOperationKind>(kind), std::move(*record)};
}

}  // namespace velmor::engine
