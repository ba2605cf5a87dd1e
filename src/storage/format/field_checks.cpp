/*
 * Gates raw texts and ids into owned values: the two object name builders hand their text to
 * ObjectName::from_text, while the identity and snapshot checks test their own rules in order and
 * return at the first one broken.
 */
#include "storage/format/field_checks.h"

namespace velmor::storage {

std::expected<ObjectName, ObjectNameViolation> owned_object_name_component(BytesView bytes) {
  return ObjectName::from_text(std::string(text_of(bytes)));
}

std::expected<ObjectName, ObjectNameViolation> object_name_from_owned_text(std::string text) {
  return ObjectName::from_text(std::move(text));
}

std::expected<std::string, TableRuntimeError> check_table_identity_text(std::string text) {
  if (text.empty()) return std::unexpected(TableRuntimeError::InvalidConfig{"table_identity", "must not be empty"});
  for (char c : text) {
    // Only these two bytes are refused: "a/b" fails, while "a b" and ".." pass unchanged.
    if (c == '/' || c == '\0') {
      return std::unexpected(TableRuntimeError::InvalidConfig{"table_identity", "must be an opaque single component"});
    }
  }
  return text;
}

std::expected<SnapshotRecoveryPair, StorageFormatError> new_snapshot_recovery_pair(std::uint64_t snapshot_id,
                                                                                   std::uint64_t watermark,
                                                                                   std::uint64_t commit_bound,
                                                                                   const DatabaseId& database_id,
                                                                                   std::string codec_id) {
  if (snapshot_id == 0) return std::unexpected(StorageFormatError::InvalidValue{"snapshot_id"});
  // The length is in bytes, so 255 passes and 256 does not; the quarantine inventory allows 256
  // for its own codec id.
  if (codec_id.empty() || codec_id.size() > 255) return std::unexpected(StorageFormatError::InvalidLength{"codec_id"});
  // InvalidUtf8 reports a NUL here; other byte values are not examined.
  if (codec_id.find('\0') != std::string::npos) return std::unexpected(StorageFormatError::InvalidUtf8{"codec_id"});
  return SnapshotRecoveryPair{snapshot_id, watermark, commit_bound, database_id, std::move(codec_id)};
}

}  // namespace velmor::storage
