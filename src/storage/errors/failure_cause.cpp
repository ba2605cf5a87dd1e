#include "storage/errors/failure_cause.h"

#include <vector>

#include "storage/errors/backend_error.h"
#include "storage/errors/manifest_store_error.h"
#include "storage/errors/snapshot_store_error.h"
#include "storage/errors/storage_format_error.h"
#include "storage/errors/table_object_errors.h"
#include "storage/errors/table_runtime_error.h"
#include "storage/errors/wal_service_error.h"

namespace velmor::storage {
namespace {

// Errors that say stored bytes are damaged or gone. Format errors of an
// older or newer format are not damage (they have codes of their own), nor
// is a compressor's own failure.
bool is_damage(const StorageError* e) {
  if (const auto* f = error_as<StorageFormatError>(e)) {
    return !f->is<StorageFormatError::PreV1Format>() && !f->is<StorageFormatError::FutureFormat>() &&
           !f->is<StorageFormatError::CompressionFailed>();
  }
  if (const auto* m = error_as<ManifestStoreError>(e)) {
    return m->is<ManifestStoreError::Missing>() || m->is<ManifestStoreError::Decode>() ||
           m->is<ManifestStoreError::CodecMismatch>() || m->is<ManifestStoreError::InvalidRecoveryFact>();
  }
  if (const auto* s = error_as<SnapshotStoreError>(e)) {
    return s->is<SnapshotStoreError::Missing>() || s->is<SnapshotStoreError::Decode>() ||
           s->is<SnapshotStoreError::InvalidSnapshotFact>() || s->is<SnapshotStoreError::CodecMismatch>() ||
           s->is<SnapshotStoreError::DatabaseMismatch>() || s->is<SnapshotStoreError::SnapshotIdMismatch>();
  }
  if (const auto* t = error_as<TableObjectReadError>(e)) return t->is<TableObjectReadError::FactMismatch>();
  if (const auto* t = error_as<TableRuntimeError>(e)) {
    return t->is<TableRuntimeError::DecodeFormat>() || t->is<TableRuntimeError::InvalidRowOrder>() ||
           t->is<TableRuntimeError::DuplicateInternalKey>();
  }
  if (const auto* w = error_as<WalServiceError>(e)) {
    return w->is<WalServiceError::DatabaseMismatch>() || w->is<WalServiceError::SegmentInventoryGap>() ||
           w->is<WalServiceError::ActiveObjectLost>();
  }
  // Storage asks for objects its manifests and catalogs name: one that is
  // not found is lost.
  if (const auto* b = error_as<BackendError>(e)) {
    return b->kind() == BackendErrorKind::Corruption || b->kind() == BackendErrorKind::MetadataMismatch ||
           b->kind() == BackendErrorKind::NotFound;
  }
  return false;
}

FailureCauseKind refusal_kind(BackendErrorKind kind) {
  switch (kind) {
    case BackendErrorKind::NoSpace: return FailureCauseKind::NoSpace;
    case BackendErrorKind::PermissionDenied: return FailureCauseKind::PermissionDenied;
    default: return FailureCauseKind::Io;
  }
}

}  // namespace

std::optional<FailureCause> failure_cause(const StorageError& error) {
  std::vector<const StorageError*> chain;
  for (const StorageError* e = &error; e != nullptr; e = e->source()) chain.push_back(e);
  std::optional<std::size_t> root;
  FailureCauseKind kind = FailureCauseKind::Io;
  // Damage anywhere wins: a read that failed its checks is damage whatever
  // wraps it. Otherwise the deepest backend error is the operating
  // system's answer.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (is_damage(chain[i])) {
      root = i;
      kind = FailureCauseKind::Damage;
      break;
    }
  }
  if (!root) {
    for (std::size_t i = chain.size(); i-- > 0;) {
      if (const auto* b = error_as<BackendError>(chain[i])) {
        root = i;
        kind = refusal_kind(b->kind());
        break;
      }
    }
  }
  if (!root) return std::nullopt;
  // Errors that hold their source by value print it in their own text; the
  // outermost of them that still shows the root names the most context.
  const std::string root_text = chain[*root]->message();
  std::string text = root_text;
  for (std::size_t i = 0; i < *root; ++i) {
    std::string candidate = chain[i]->message();
    if (candidate.find(root_text) != std::string::npos) {
      text = std::move(candidate);
      break;
    }
  }
  return FailureCause{kind, std::move(text)};
}

}  // namespace velmor::storage
