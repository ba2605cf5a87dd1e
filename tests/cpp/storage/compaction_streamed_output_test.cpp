// Compaction outputs streamed to their table objects on a directory backend:
// they grow past what the builder may hold, read back as the same rows as
// outputs built in memory, and every fault of the stream (a refused write,
// an object already there, bytes that differ on read-back) fails the rewrite
// with its cause rather than publishing a partial object.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "directory_test_support.h"
#include "forwarding_backend.h"
#include "storage/backend/memory_backend.h"
#include "storage/names/object_layout.h"
#include "storage/branch/apply_rows.h"
#include "storage/compaction/compaction_execute.h"
#include "storage/compaction/streamed_rewrite_output.h"
#include "storage/flush/durable_flush.h"
#include "storage/format/table_frame.h"
#include "storage/base/byte_io.h"
#include "storage/keys/physical_key.h"
#include "storage/table/row_cursor.h"
#include "flush_test_support.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

BranchId streamed_branch() {
  BranchId::Bytes bytes{};
  bytes[0] = 0x51;
  bytes[15] = 3;
  return BranchId(bytes);
}

// Four level-0 tables of overlapping keys with ~1 KiB values (by default),
// flushed to `backend`.
BranchState flushed_state(const BackendHandle& backend, int rows_per_table = 150, std::size_t value_bytes = 900,
                          std::uint64_t keys = 211) {
  BranchState state = new_branch_state(streamed_branch(), BranchRuntimeConfig{});
  std::uint64_t version = 1;
  for (int t = 0; t < 4; ++t) {
    for (int r = 0; r < rows_per_table; ++r, ++version) {
      StorageRow row;
      row.key = *new_physical_key(streamed_branch(), "default", 0x20, view_of("k" + std::to_string(version % keys)));
      row.commit_version = version;
      row.timestamp = version * 10;
      row.value = Bytes(value_bytes + version % 200, static_cast<std::uint8_t>(version));
      EXPECT_TRUE(apply_committed_rows(state, {row}));
    }
    rotate_active_table(state);
  }
  while (!state.frozen.empty()) {
    if (!flush_test::flush_oldest_frozen(state, backend)) break;
  }
  return state;
}

CompactionRequest l0_request(const BranchState& state, std::uint64_t output_bytes) {
  CompactionRequest request;
  request.branch_id = state.branch_id;
  request.target = CompactionTarget{CompactionTarget::Kind::CompactL0};
  request.table_identity = "streamed";
  request.options.target_output_bytes = output_bytes;
  return request;
}

RewriteOutputStreamOpener stream_opener(const BackendHandle& backend) {
  return [backend](const std::string& identity,
                   BranchLevel level) -> std::expected<std::shared_ptr<RewriteOutputStream>, LifecycleError> {
    auto name = table_data_object_name(streamed_branch().to_string(), level, identity);
    EXPECT_TRUE(name);
    return open_streamed_table_object(backend, *name);
  };
}

std::expected<PreparedCompactionOutputs, L> prepare(const BranchState& state, const BackendHandle& backend,
                                                    std::uint64_t output_bytes, bool stream,
                                                    std::uint64_t subcompactions = 1,
                                                    const std::function<bool()>& stop = {}) {
  const RewriteTableSource source{backend, nullptr};
  return prepare_compaction_outputs(
      state, l0_request(state, output_bytes),
      [&](const TableArtifact& artifact, BranchLevel level) {
        return publish_rewrite_artifact(state.branch_id, level, source, artifact, std::nullopt, nullptr);
      },
      subcompactions, stream ? stream_opener(backend) : RewriteOutputStreamOpener{}, stop);
}

// Every row of the outputs, in order, read through their stored objects:
// its internal key, then its value or a tombstone mark.
std::vector<std::pair<Bytes, Bytes>> output_rows(const std::vector<PublishedRewriteTable>& outputs) {
  std::vector<std::pair<Bytes, Bytes>> rows;
  for (const PublishedRewriteTable& o : outputs) {
    TableRowCursorPtr cursor = open_table_cursor(*o.table.source, std::nullopt);
    EXPECT_TRUE(cursor->rewind());
    for (; cursor->row() != nullptr; (void)cursor->advance()) {
      const KeyedRow& r = *cursor->row();
      rows.emplace_back(r.internal_key, r.row.is_tombstone ? bytes_of("tombstone") : r.row.value);
    }
  }
  return rows;
}

// Appends through the inner backend's handles until `budget` appends have
// been made, then refuses them with "no space".
class FailingAppends final : public testing::ForwardingBackend {
 public:
  FailingAppends(BackendHandle inner, int budget) : ForwardingBackend(std::move(inner)), budget_(budget) {}
  std::expected<std::unique_ptr<ObjectAppender>, BackendError> open_append(const ObjectName& n,
                                                                           std::uint64_t start) override {
    auto handle = inner().open_append(n, start);
    if (!handle || !*handle) return handle;
    return std::unique_ptr<ObjectAppender>(std::make_unique<Handle>(std::move(*handle), budget_));
  }

 private:
  class Handle final : public ObjectAppender {
   public:
    Handle(std::unique_ptr<ObjectAppender> inner, int& budget) : inner_(std::move(inner)), budget_(budget) {}
    std::expected<Append, BackendError> append(BytesView bytes) override {
      if (budget_-- <= 0) return std::unexpected(BackendError(BackendErrorKind::NoSpace, "no space left on device"));
      return inner_->append(bytes);
    }
    std::expected<void, BackendError> sync() override { return inner_->sync(); }
    std::expected<Named, BackendError> still_named() override { return inner_->still_named(); }

   private:
    std::unique_ptr<ObjectAppender> inner_;
    int& budget_;
  };
  int budget_;
};

// Records, in order, every write to an object (its creation, each append
// through a handle) and every durable sync, by object name; a sync of a name
// in `refused` fails with an I/O error.
class RecordingBackend final : public testing::ForwardingBackend {
 public:
  struct Event {
    std::string what;
    std::string object;
  };
  explicit RecordingBackend(BackendHandle inner) : ForwardingBackend(std::move(inner)) {}
  std::expected<BackendMetadata, BackendError> write_object(const ObjectName& n, BytesView b) override {
    events.push_back({"write", n.text()});
    return inner().write_object(n, b);
  }
  std::expected<void, BackendError> durable_sync(const ObjectName& n) override {
    events.push_back({"sync", n.text()});
    if (refuse_syncs) return std::unexpected(BackendError(BackendErrorKind::Unknown, "input/output error"));
    return inner().durable_sync(n);
  }
  std::expected<std::unique_ptr<ObjectAppender>, BackendError> open_append(const ObjectName& n,
                                                                           std::uint64_t start) override {
    auto handle = inner().open_append(n, start);
    if (!handle || !*handle) return handle;
    return std::unique_ptr<ObjectAppender>(std::make_unique<Handle>(std::move(*handle), n.text(), events));
  }

  std::vector<Event> events;
  bool refuse_syncs = false;

 private:
  class Handle final : public ObjectAppender {
   public:
    Handle(std::unique_ptr<ObjectAppender> inner, std::string object, std::vector<Event>& events)
        : inner_(std::move(inner)), object_(std::move(object)), events_(events) {}
    std::expected<Append, BackendError> append(BytesView bytes) override {
      events_.push_back({"append", object_});
      return inner_->append(bytes);
    }
    std::expected<void, BackendError> sync() override { return inner_->sync(); }
    std::expected<Named, BackendError> still_named() override { return inner_->still_named(); }

   private:
    std::unique_ptr<ObjectAppender> inner_;
    std::string object_;
    std::vector<Event>& events_;
  };
};

class StreamedCompactionOutputs : public TemporaryDirectoryTest {};

TEST_F(StreamedCompactionOutputs, OutgrowTheHeldLimitAndReadBackAsTheInMemoryOutputs) {
  const BranchState state = flushed_state(backend_);
  constexpr std::uint64_t kHeld = 24 * 1024;
  auto in_memory = prepare(state, backend_, kHeld, false);
  ASSERT_TRUE(in_memory && in_memory->outputs) << (in_memory ? "" : in_memory.error().message());
  auto streamed = prepare(state, backend_, kHeld, true);
  ASSERT_TRUE(streamed && streamed->outputs) << (streamed ? "" : streamed.error().message());

  // In memory, an output stops near what may be held; streamed, only what
  // the builder keeps (index, filter keys, one chunk) counts.
  std::uint64_t largest = 0;
  for (const auto& o : *streamed->outputs) largest = std::max(largest, o.published.byte_count);
  for (const auto& o : *in_memory->outputs) EXPECT_LT(o.published.byte_count, 2 * kHeld);
  EXPECT_GT(largest, 4 * kHeld);
  EXPECT_LT(streamed->outputs->size() * 4, in_memory->outputs->size());

  const auto want = output_rows(*in_memory->outputs);
  ASSERT_EQ(want.size(), 600u);
  EXPECT_EQ(output_rows(*streamed->outputs), want);
  // Each streamed object is whole on disk: a fresh reader over the name
  // finds the facts the build recorded.
  for (const auto& o : *streamed->outputs) {
    const std::string identity(o.table.identity.begin(), o.table.identity.end());
    auto reader = open_stored_table_reader(backend_, nullptr, identity, o.published);
    EXPECT_TRUE(reader) << o.published.object_name << ": " << (reader ? "" : reader.error().message());
  }
}

// A stop answered while outputs are streamed abandons the build on every
// range: nothing can be installed (no candidate), the outputs published
// before the stop are handed back for removal, and the output each range
// was writing is removed, so the level holds nothing else.
TEST_F(StreamedCompactionOutputs, AStopAbandonsTheBuildAndRemovesThePartWrittenOutput) {
  // About 16k rows of ~200 bytes, cut into outputs of a few thousand rows:
  // the stop is asked within each output, between its rows.
  const BranchState state = flushed_state(backend_, 4000, 100, 16000);
  const std::string level_dir = "tables/" + streamed_branch().to_string() + "/l0001/";
  for (std::uint64_t subcompactions : {1u, 2u}) {
    SCOPED_TRACE(subcompactions);
    auto stored = [&] {
      std::set<std::string> names;
      auto listed = backend_->list_prefix(prefix(level_dir));
      EXPECT_TRUE(listed);
      if (listed) {
        for (const ObjectName& n : *listed) names.insert(std::string(n.text()));
      }
      return names;
    };
    // The stop turns on once a second object of the level is being written.
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    const std::function<bool()> stop = [&] {
      std::lock_guard lock(mutex);
      if (!stopped && stored().size() >= 2) stopped = true;
      return stopped.load();
    };
    auto prepared = prepare(state, backend_, 64 * 1024, true, subcompactions, stop);
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_TRUE(prepared->abandoned);
    EXPECT_FALSE(prepared->plan.candidate.has_value());
    ASSERT_TRUE(prepared->outputs.has_value());
    std::set<std::string> published;
    for (const auto& o : *prepared->outputs) published.insert(o.published.object_name);
    EXPECT_EQ(stored(), published);
    for (const std::string& n : published) EXPECT_TRUE(backend_->delete_object(name(n)));
  }
}

TEST_F(StreamedCompactionOutputs, ARefusedWriteFailsTheRewriteWithItsCause) {
  const BranchState state = flushed_state(backend_);
  for (int budget : {2, 20}) {
    auto failing = std::make_shared<FailingAppends>(backend_, budget);
    auto prepared = prepare(state, failing, 24 * 1024, true);
    ASSERT_FALSE(prepared) << "budget " << budget;
    const std::string message = error_chain_text(prepared.error());
    EXPECT_NE(message.find("no space left on device"), std::string::npos) << message;
    EXPECT_NE(message.find("tables/"), std::string::npos) << "names the object: " << message;
  }
}

// A streamed output's creation is not synced: its bytes and its directory
// entry become durable only through the backend's durable sync at the end
// of the stream, after the last write (the header over its room). An output
// handed out without that sync could be named by a manifest and lost in a
// crash; a sync that fails fails the rewrite instead.
TEST_F(StreamedCompactionOutputs, AnOutputIsSyncedWithItsDirectoryAfterItsLastWrite) {
  const BranchState state = flushed_state(backend_);
  auto recording = std::make_shared<RecordingBackend>(backend_);
  auto streamed = prepare(state, recording, 24 * 1024, true);
  ASSERT_TRUE(streamed && streamed->outputs) << (streamed ? "" : streamed.error().message());
  ASSERT_GT(streamed->outputs->size(), 1u);
  for (const auto& o : *streamed->outputs) {
    const std::string& object = o.published.object_name;
    std::optional<std::size_t> last_write;
    std::optional<std::size_t> last_sync;
    for (std::size_t i = 0; i < recording->events.size(); ++i) {
      if (recording->events[i].object != object) continue;
      (recording->events[i].what == "sync" ? last_sync : last_write) = i;
    }
    ASSERT_TRUE(last_write) << object;
    ASSERT_TRUE(last_sync) << object << " was never synced";
    EXPECT_GT(*last_sync, *last_write) << object << " was written after its sync";
  }

  recording->events.clear();
  recording->refuse_syncs = true;
  auto refused = prepare(state, recording, 24 * 1024, true);
  ASSERT_FALSE(refused);
  const std::string message = error_chain_text(refused.error());
  EXPECT_NE(message.find("input/output error"), std::string::npos) << message;
  EXPECT_NE(message.find("tables/"), std::string::npos) << "names the object: " << message;
}

TEST_F(StreamedCompactionOutputs, AStoredObjectThatDiffersFromItsBuildIsRefused) {
  const BranchState state = flushed_state(backend_);
  auto streamed = prepare(state, backend_, 24 * 1024, true);
  ASSERT_TRUE(streamed && streamed->outputs) << (streamed ? "" : streamed.error().message());
  const PublishedRewriteTable& output = streamed->outputs->front();
  const ObjectName name = ObjectName::from_trusted(output.published.object_name);
  const std::uint64_t size = output.published.byte_count;
  auto stored = backend_->read_object(name);
  ASSERT_TRUE(stored);
  const std::uint32_t crc = crc32_of(*stored);
  ASSERT_TRUE(verify_streamed_table_object(*backend_, name, size, crc));

  struct Damage {
    const char* what;
    Bytes bytes;
  };
  Bytes flipped = *stored;
  flipped[flipped.size() / 2] ^= 0x01;
  Bytes shorter(stored->begin(), stored->end() - 1);
  for (const Damage& d : {Damage{"one byte flipped", flipped}, Damage{"one byte short", shorter}}) {
    ASSERT_TRUE(backend_->write_object(name, d.bytes) || backend_->publish_object(name, d.bytes, PublishMode::Replace))
        << d.what;
    auto checked = verify_streamed_table_object(*backend_, name, size, crc);
    ASSERT_FALSE(checked) << d.what;
    ASSERT_TRUE(checked.error().is<L::RewritePublicationOrphaned>()) << d.what << ": " << checked.error().message();
    EXPECT_EQ(checked.error().get_if<L::RewritePublicationOrphaned>()->objects.front(), name) << d.what;
  }
}

TEST_F(StreamedCompactionOutputs, AStreamNeverReplacesAnObjectAndIsNotOpenedWhereHandlesOnlyAppend) {
  const ObjectName name = *table_data_object_name(streamed_branch().to_string(), 1, "taken");
  const Bytes earlier = bytes_of("an object already here");
  ASSERT_TRUE(backend_->publish_object(name, earlier, PublishMode::Create));
  auto refused = open_streamed_table_object(backend_, name);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<L::RewritePublicationFailed>()) << refused.error().message();
  EXPECT_EQ(*backend_->read_object(name), earlier);

  // Handles that only append at the end cannot put the header over its
  // room: no stream, and nothing left under the name.
  for (const BackendHandle& memory : {new_memory_backend(), new_appending_memory_backend()}) {
    auto opened = open_streamed_table_object(memory, name);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, nullptr);
    auto exists = memory->object_metadata(name);
    EXPECT_FALSE(exists);
  }
}

// A step is installed whole or not at all: a stop that only one range sees
// (the one built on the calling thread, or the one beside it) abandons the
// whole build, and every output the other range finished is handed back
// for removal, never left to an install.
TEST_F(StreamedCompactionOutputs, AStopSeenByOneRangeAbandonsTheWholeStep) {
  const BranchState state = flushed_state(backend_, 4000, 100, 16000);
  const std::string level_dir = "tables/" + streamed_branch().to_string() + "/l0001/";
  const std::thread::id calling = std::this_thread::get_id();
  for (bool on_calling_thread : {true, false}) {
    SCOPED_TRACE(on_calling_thread);
    const std::function<bool()> stop = [&] { return (std::this_thread::get_id() == calling) == on_calling_thread; };
    auto prepared = prepare(state, backend_, 64 * 1024, true, 2, stop);
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_TRUE(prepared->abandoned);
    EXPECT_FALSE(prepared->plan.candidate.has_value());
    ASSERT_TRUE(prepared->outputs.has_value());
    // The range that never saw the stop ran to its end.
    EXPECT_FALSE(prepared->outputs->empty());
    std::set<std::string> published;
    for (const auto& o : *prepared->outputs) published.insert(o.published.object_name);
    std::set<std::string> stored;
    auto listed = backend_->list_prefix(prefix(level_dir));
    ASSERT_TRUE(listed);
    for (const ObjectName& n : *listed) stored.insert(std::string(n.text()));
    EXPECT_EQ(stored, published);
    for (const std::string& n : published) EXPECT_TRUE(backend_->delete_object(name(n)));
  }
}

// Refuses every write of an output's rows once `budget` have been made, and
// says whether it has refused one. The header's room and the header itself
// are let through: a refused probe of the room only has the output built in
// memory instead.
class RefusingAppends final : public testing::ForwardingBackend {
 public:
  RefusingAppends(BackendHandle inner, int budget) : ForwardingBackend(std::move(inner)), budget_(budget) {}
  std::atomic<bool> refused{false};
  std::expected<std::unique_ptr<ObjectAppender>, BackendError> open_append(const ObjectName& n,
                                                                           std::uint64_t start) override {
    auto handle = inner().open_append(n, start);
    if (!handle || !*handle) return handle;
    return std::unique_ptr<ObjectAppender>(std::make_unique<Handle>(std::move(*handle), *this));
  }

 private:
  class Handle final : public ObjectAppender {
   public:
    Handle(std::unique_ptr<ObjectAppender> inner, RefusingAppends& owner) : inner_(std::move(inner)), owner_(owner) {}
    std::expected<Append, BackendError> append(BytesView bytes) override {
      if (bytes.size() > kTableHeaderSize && owner_.budget_-- <= 0) {
        owner_.refused = true;
        return std::unexpected(BackendError(BackendErrorKind::NoSpace, "no space left on device"));
      }
      return inner_->append(bytes);
    }
    std::expected<void, BackendError> sync() override { return inner_->sync(); }
    std::expected<Named, BackendError> still_named() override { return inner_->still_named(); }

   private:
    std::unique_ptr<ObjectAppender> inner_;
    RefusingAppends& owner_;
  };
  std::atomic<int> budget_;
};

// A write refused before the stop is set fails the build with its cause,
// even when the stop is set by the time the build returns: a real failure
// is never passed off as a shutdown.
TEST_F(StreamedCompactionOutputs, AFailureBeforeTheStopIsReportedAsTheFailure) {
  const BranchState state = flushed_state(backend_, 4000, 100, 16000);
  for (int budget : {0, 2, 20}) {
    SCOPED_TRACE(budget);
    auto refusing = std::make_shared<RefusingAppends>(backend_, budget);
    const std::function<bool()> stop = [&] { return refusing->refused.load(); };
    auto prepared = prepare(state, refusing, 64 * 1024, true, 1, stop);
    ASSERT_FALSE(prepared);
    const std::string message = error_chain_text(prepared.error());
    EXPECT_NE(message.find("no space left on device"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace velmor::storage
