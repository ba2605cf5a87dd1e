/*
 * Builds WAL inputs that follow from small arguments: seeds give ids, commit() fills rows under
 * its branch, envelope_of() encodes one commit, and segment_bytes() sets such envelopes behind a
 * segment header. FaultBackend sits between the code under test and a store. Its operations other
 * than write_object() and capabilities() go through trip(), which counts the call, runs the hook
 * and decides on a failure before the inner backend is touched. A test arms it with fail() or
 * before(), runs the code, and can then read calls().
 */
#pragma once
// Shared pieces of the WAL tests: rows and commits that decode back, a
// fault-injecting backend over any other backend, and small byte helpers.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "storage/backend/memory_backend.h"
#include "storage/names/object_layout.h"
#include "storage/wal/wal_format.h"
#include "storage/wal/wal_service.h"

namespace velmor::storage::wal_test {

// Byte i is seed + i cut to eight bits, so two different seeds give ids that differ in every byte.
inline BranchId wal_branch(std::uint8_t seed) {
  BranchId::Bytes b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return BranchId(b);
}

// Byte i is seed * 3 + i cut to eight bits: database(1) starts with 3 and database(11) with 33.
// Different seeds never give the same id, since multiplying by 3 is reversible modulo 256.
inline DatabaseId database(std::uint8_t seed) {
  DatabaseId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed * 3 + i);
  return id;
}

inline StorageRow row(const BranchId& b, std::uint64_t version, std::uint64_t timestamp, std::string key,
                      std::string value = "v", bool tombstone = false, std::uint8_t space = 40) {
  StorageRow r;
  r.key = PhysicalKey{b, "default", space, bytes_of(key)};
  // A tombstone drops whatever value was passed, the default included, so a deleted row never
  // carries bytes.
  r.value = tombstone ? Bytes{} : bytes_of(value);
  r.commit_version = version;
  r.timestamp = timestamp;
  r.is_tombstone = tombstone;
  return r;
}

// A commit of `rows` rows, timestamps 1000 + version.
inline WalCommit commit(std::uint64_t version, std::size_t rows = 1, std::uint8_t branch_seed = 1,
                        std::size_t value_len = 8) {
  WalCommit c;
  c.commit_version = version;
  c.branch_id = wal_branch(branch_seed);
  c.commit_timestamp = 1000 + version;
  for (std::size_t i = 0; i < rows; ++i) {
    // The key joins version and row index: commit(7, 2) writes k7-0 and k7-1, so commits of
    // different versions never write the same key.
    c.rows.push_back(row(c.branch_id, version, c.commit_timestamp, "k" + std::to_string(version) + "-" + std::to_string(i),
                         std::string(value_len, 'x')));
  }
  return c;
}

// The second step wraps the record that the first one left in the buffers, so their order matters.
// A failed step marks the test as failed but still returns whatever the envelope buffer holds.
inline Bytes envelope_of(const WalCommit& c) {
  WalEncodeBuffers buffers;
  EXPECT_TRUE(encode_wal_commit_record(c, buffers.record, buffers.payload, buffers.row).has_value());
  EXPECT_TRUE(encode_wal_record_envelope(buffers.record, buffers.envelope).has_value());
  return buffers.envelope;
}

inline ObjectName segment_name(std::uint64_t id) { return *wal_segment_object_name(id); }

// A segment object's bytes: header and the envelopes of `commits`.
inline Bytes segment_bytes(std::uint64_t id, const DatabaseId& db, const std::vector<WalCommit>& commits) {
  Bytes out = encode_wal_segment_header(id, db);
  for (const auto& c : commits) {
    const Bytes e = envelope_of(c);
    // Envelopes follow each other directly, with no sync marks and no reserved zeros. An empty
    // list gives the header alone.
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

// Null means either that the error is no format error or that its source is another variant; a
// test that needs to tell these apart has to look at the error itself.
template <class Variant, class Error>
const Variant* format_source(const Error& error) {
  const auto* format = error.template get_if<WalServiceError::Format>();
  if (format == nullptr) return nullptr;
  return format->source.template get_if<Variant>();
}

// Delegates to an inner backend; each operation can be made to fail, and a
// hook can run before an operation to change the store under the caller.
class FaultBackend final : public ObjectBackend {
 public:
  // The values index the three arrays at the end of the class, which have nine slots for these
  // nine operations. A new enumerator needs larger arrays.
  enum class Op { Read, ReadRange, Metadata, List, Append, Sync, Publish, Delete, OpenAppend };

  explicit FaultBackend(BackendHandle inner) : inner_(std::move(inner)) {}

  // The next `count` calls of `op` fail with `error` (after `skip` successful ones).
  void fail(Op op, BackendError error, int count = 1, int skip = 0) {
    // Replaces an earlier fault of the same operation, including what was left of its counts.
    faults_[static_cast<int>(op)] = Fault{std::move(error), count, skip};
  }
  void before(Op op, std::function<void()> hook) { hooks_[static_cast<int>(op)] = std::move(hook); }
  void set_capabilities(CapabilityMask mask) { capabilities_ = mask; }
  void report_non_durable_deletes() { non_durable_deletes_ = true; }
  void no_append_handles() { no_handles_ = true; }
  int calls(Op op) const { return calls_[static_cast<int>(op)]; }
  // Lets a test or a hook reach the store without being counted or failed.
  ObjectBackend& inner() { return *inner_; }

  CapabilityMask capabilities() const override { return capabilities_ ? *capabilities_ : inner_->capabilities(); }
  std::expected<Bytes, BackendError> read_object(const ObjectName& n) const override {
    if (auto e = trip(Op::Read)) return std::unexpected(*e);
    return inner_->read_object(n);
  }
  std::expected<Bytes, BackendError> read_range(const ObjectName& n, std::uint64_t o, std::uint64_t l) const override {
    if (auto e = trip(Op::ReadRange)) return std::unexpected(*e);
    return inner_->read_range(n, o, l);
  }
  std::expected<BackendMetadata, BackendError> write_object(const ObjectName& n, BytesView b) override {
    return inner_->write_object(n, b);
  }
  std::expected<DeleteOutcome, DeleteError> delete_object(const ObjectName& n) override {
    // The inner backend has not been called yet, so the object is still there, as this error kind
    // says.
    if (auto e = trip(Op::Delete)) return std::unexpected(DeleteError(n, DeleteErrorKind::FailedBeforeRemoval, *e));
    auto out = inner_->delete_object(n);
    // The object is really removed; only the reported durability changes.
    if (out && non_durable_deletes_) out->durability = PublishDurability::NonDurable;
    return out;
  }
  std::expected<std::vector<ObjectName>, BackendError> list_prefix(const ObjectPrefix& p) const override {
    if (auto e = trip(Op::List)) return std::unexpected(*e);
    return inner_->list_prefix(p);
  }
  std::expected<BackendMetadata, BackendError> object_metadata(const ObjectName& n) const override {
    if (auto e = trip(Op::Metadata)) return std::unexpected(*e);
    return inner_->object_metadata(n);
  }
  std::expected<BackendMetadata, BackendError> append_object(const ObjectName& n, BytesView b) override {
    if (auto e = trip(Op::Append)) return std::unexpected(*e);
    return inner_->append_object(n, b);
  }
  std::expected<void, BackendError> durable_sync(const ObjectName& n) override {
    if (auto e = trip(Op::Sync)) return std::unexpected(*e);
    return inner_->durable_sync(n);
  }
  std::expected<std::unique_ptr<ObjectAppender>, BackendError> open_append(const ObjectName& n,
                                                                           std::uint64_t start) override {
    if (auto e = trip(Op::OpenAppend)) return std::unexpected(*e);
    // A null handle is a success without an appender, which callers must tell apart from an error.
    // The call has already been counted.
    if (no_handles_) return std::unique_ptr<ObjectAppender>{};
    return inner_->open_append(n, start);
  }
  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b,
                                                             PublishMode mode) override {
    if (auto e = trip(Op::Publish)) return std::unexpected(PublishError(n, PublishErrorKind::FailedBeforeVisibility, *e));
    return inner_->publish_object(n, b, mode);
  }

 private:
  struct Fault {
    BackendError error;
    int count = 0;
    int skip = 0;
  };
  // With count 2 and skip 1, the first call passes, the second and third fail, and the fourth
  // passes again. Calls that fail are counted too.
  std::optional<BackendError> trip(Op op) const {
    const int i = static_cast<int>(op);
    ++calls_[i];
    // Runs before the fault is looked up, so a hook can arm a failure for the very call that
    // triggered it. A hook that repeats its own operation through this wrapper would call itself
    // again and should use inner().
    if (hooks_[i]) hooks_[i]();
    auto& f = faults_[i];
    if (!f || f->count == 0) return std::nullopt;
    if (f->skip > 0) {
      --f->skip;
      return std::nullopt;
    }
    --f->count;
    return f->error;
  }

  BackendHandle inner_;
  std::optional<CapabilityMask> capabilities_;
  bool non_durable_deletes_ = false;
  bool no_handles_ = false;
  // Mutable because the const read operations use up faults and raise the call counts as well.
  mutable std::optional<Fault> faults_[9];
  std::function<void()> hooks_[9];
  mutable int calls_[9] = {};
};

inline std::shared_ptr<MemoryBackend> appending_backend() {
  return std::make_shared<MemoryBackend>(MemoryBackendMode::Appending);
}

inline WalSettings small_settings(std::uint64_t segment_size = 4096) {
  WalSettings s;
  s.segment_size = segment_size;
  return s;
}

}  // namespace velmor::storage::wal_test
