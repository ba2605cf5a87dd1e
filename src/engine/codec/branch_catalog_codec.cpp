/*
 * Encodes and decodes the binary payloads of the branch catalog: branch records, lists of branch
 * names, the default branch and pending branch records. An encoder opens a payload under a family
 * and appends fields; its decoder opens with the same family, reads them in the same order and
 * closes with finish_control_payload. Fields are told apart by position alone, so the write and
 * read functions must change together. Plain and pending records share one body format, whose tail
 * may be missing in older records. The functions keep no state, and a decoder returns the first
 * error it meets with no partial result.
 */
#include "engine/codec/branch_catalog_codec.h"

#include <utility>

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

// Must mirror read_branch_record_body field for field. The merge flag is written even when there
// is no merge parent, so a record read from an older body that ended before the flag comes out one
// byte longer when written again: it now ends with a 0.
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
    // This must stay the last field of the body: the reader takes an end of payload before it as a
    // record that never had it.
    put_control_optional_u64(out, merge.source_merged_version);
  } else {
    put_control_byte(out, 0);
  }
}

// Reads the body from the reader's current position and leaves closing the payload to the caller.
// Because the tail is optional and found by asking whether bytes remain, the body must be the last
// thing in its payload. name_label is used for all three branch names, so plain and pending
// records can each pass their own label.
std::expected<BranchRecord, EngineError> read_branch_record_body(ControlPayloadReader& reader,
                                                                 std::string_view name_label) {
  BranchRecord record;
  auto name = read_branch_name(reader, name_label);
  if (!name) return std::unexpected(std::move(name.error()));
  record.name = std::move(*name);
  auto branch_id = read_control_id(reader, "branch id");
  if (!branch_id) return std::unexpected(std::move(branch_id.error()));
  record.branch_id = *branch_id;
  auto storage_branch_id = read_control_id(reader, "storage branch id");
  if (!storage_branch_id) return std::unexpected(std::move(storage_branch_id.error()));
  record.storage_branch_id = *storage_branch_id;
  auto generation = read_control_u64(reader, "branch generation");
  if (!generation) return std::unexpected(std::move(generation.error()));
  record.generation = *generation;
  auto status = read_control_byte(reader, "branch status");
  if (!status) return std::unexpected(std::move(status.error()));
  // The cast does not check its input, so the range is tested first: 0 and 1 pass, 2 is an error.
  if (*status > 1) {
    return std::unexpected(EngineError::new_error(kBranchCatalogCode, "branch record has an invalid status"));
  }
  record.status = static_cast<BranchStatus>(*status);

  auto parent_flag = read_control_byte(reader, "parent flag");
  if (!parent_flag) return std::unexpected(std::move(parent_flag.error()));
  // Bytes other than 0 and 1 are refused rather than read as true, since this flag decides how the
  // bytes after it are divided into fields.
  if (*parent_flag > 1) {
    return std::unexpected(EngineError::new_error(kBranchCatalogCode, "branch record has an invalid parent flag"));
  }
  if (*parent_flag == 1) {
    BranchParent parent;
    auto parent_name = read_branch_name(reader, name_label);
    if (!parent_name) return std::unexpected(std::move(parent_name.error()));
    parent.name = std::move(*parent_name);
    auto parent_branch_id = read_control_id(reader, "parent branch id");
    if (!parent_branch_id) return std::unexpected(std::move(parent_branch_id.error()));
    parent.branch_id = *parent_branch_id;
    auto parent_generation = read_control_u64(reader, "parent generation");
    if (!parent_generation) return std::unexpected(std::move(parent_generation.error()));
    parent.generation = *parent_generation;
    auto fork_version = read_control_u64(reader, "fork version");
    if (!fork_version) return std::unexpected(std::move(fork_version.error()));
    parent.fork_version = *fork_version;
    // There are two levels here: a failed read returns the error, while a successful read may
    // still hold no value. The dereference below removes only the outer level, so a missing fork
    // timestamp stays missing.
    auto fork_timestamp = read_control_optional_u64(reader, "fork timestamp");
    if (!fork_timestamp) return std::unexpected(std::move(fork_timestamp.error()));
    parent.fork_timestamp = *fork_timestamp;
    record.parent = std::move(parent);
  }
  auto created_at = read_control_optional_u64(reader, "created version");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  record.created_at = *created_at;
  auto deleted_at = read_control_optional_u64(reader, "deleted version");
  if (!deleted_at) return std::unexpected(std::move(deleted_at.error()));
  record.deleted_at = *deleted_at;
  auto state_revision = read_control_u64(reader, "state revision");
  if (!state_revision) return std::unexpected(std::move(state_revision.error()));
  record.state_revision = *state_revision;

  // Records written before merges existed end here.
  if (!control_payload_has_more(reader)) return record;
  // With bytes left, the next one has to be the flag. A flag of 0 leaves merge_parent empty, the
  // same result as for an older record that ended above.
  auto merge_flag = read_control_byte(reader, "merge parent flag");
  if (!merge_flag) return std::unexpected(std::move(merge_flag.error()));
  if (*merge_flag > 1) {
    return std::unexpected(
        EngineError::new_error(kBranchCatalogCode, "branch record has an invalid merge parent flag"));
  }
  if (*merge_flag == 1) {
    MergeParent merge;
    auto source_name = read_branch_name(reader, name_label);
    if (!source_name) return std::unexpected(std::move(source_name.error()));
    merge.source_name = std::move(*source_name);
    auto source_branch_id = read_control_id(reader, "merge source branch id");
    if (!source_branch_id) return std::unexpected(std::move(source_branch_id.error()));
    merge.source_branch_id = *source_branch_id;
    auto source_generation = read_control_u64(reader, "merge source generation");
    if (!source_generation) return std::unexpected(std::move(source_generation.error()));
    merge.source_generation = *source_generation;
    auto merged_at = read_control_u64(reader, "merged version");
    if (!merged_at) return std::unexpected(std::move(merged_at.error()));
    merge.merged_at = *merged_at;
    auto merged_timestamp = read_control_optional_u64(reader, "merged timestamp");
    if (!merged_timestamp) return std::unexpected(std::move(merged_timestamp.error()));
    merge.merged_timestamp = *merged_timestamp;
    // Records written before the source merged version existed end here.
    if (control_payload_has_more(reader)) {
      auto source_merged_version = read_control_optional_u64(reader, "source merged version");
      if (!source_merged_version) return std::unexpected(std::move(source_merged_version.error()));
      merge.source_merged_version = *source_merged_version;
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
  // The body reader does not close the payload itself, so that is done here, after the optional
  // tail has had its chance to be read.
  if (auto end = finish_control_payload(*reader, kBranchCatalogLabel); !end) {
    return std::unexpected(std::move(end.error()));
  }
  return record;
}

std::expected<storage::Bytes, EngineError> encode_branch_name_list(std::string_view family,
                                                                   const std::vector<std::string>& names) {
  // The limit is tested before the count is narrowed to 16 bits. Without it 65,537 names would be
  // stored as a count of 1. The cast is exact only while kMaxBranchNameListEntries stays at or
  // below 65,535.
  if (names.size() > kMaxBranchNameListEntries) {
    return std::unexpected(EngineError::new_error("invalid_argument.engine.branch_catalog",
                                                  "branch catalog contains too many entries"));
  }
  storage::Bytes out = begin_control_payload(family);
  // An empty list is valid: count 0 and no names. Order and duplicates are kept as given.
  put_control_u16(out, static_cast<std::uint16_t>(names.size()));
  for (const auto& name : names) put_control_name(out, name);
  return out;
}

std::expected<std::vector<std::string>, EngineError> decode_branch_name_list(storage::BytesView value,
                                                                             std::string_view family,
                                                                             std::string_view label) {
  auto reader = open_control_payload(value, family);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto count = read_control_u16(*reader, label);
  if (!count) return std::unexpected(std::move(count.error()));
  std::vector<std::string> names;
  // The count comes from stored bytes but has 16 bits, so at most 65,535 entries are reserved. The
  // loop counter has the same width and stops at the count before it could wrap.
  names.reserve(*count);
  for (std::uint16_t i = 0; i < *count; ++i) {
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
  // The stored name is held to the branch name rule, so a name that breaks it is returned as an
  // error. Whether a branch of that name exists is not checked here.
  auto name = read_branch_name(*reader, kDefaultBranchLabel);
  if (!name) return name;
  if (auto end = finish_control_payload(*reader, kDefaultBranchLabel); !end) {
    return std::unexpected(std::move(end.error()));
  }
  return name;
}

// The kind goes in front of the body because the body reader looks for its optional tail up to the
// end of the payload; a byte behind an older, shorter body would be read as its merge flag.
storage::Bytes encode_pending_branch_record(const BranchRecord& record, PendingBranchOperationKind kind) {
  storage::Bytes out = begin_control_payload(kPendingBranchRecordFamily);
  put_control_byte(out, static_cast<std::uint8_t>(kind));
  write_branch_record_body(out, record);
  return out;
}

std::expected<PendingBranchRecord, EngineError> decode_pending_branch_record(storage::BytesView value) {
  auto reader = open_control_payload(value, kPendingBranchRecordFamily);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto kind = read_control_byte(*reader, "pending operation kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Kinds 0, 1 and 2 are accepted and 3 is an error. The test stands before the body is read, so a
  // bad kind is reported ahead of damage further on.
  if (*kind > 2) {
    return std::unexpected(
        EngineError::new_error(kBranchCatalogCode, "pending branch record has an invalid operation kind"));
  }
  auto record = read_branch_record_body(*reader, kPendingBranchRecordLabel);
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto end = finish_control_payload(*reader, kPendingBranchRecordLabel); !end) {
    return std::unexpected(std::move(end.error()));
  }
  return PendingBranchRecord{static_cast<PendingBranchOperationKind>(*kind), std::move(*record)};
}

}  // namespace velmor::engine
