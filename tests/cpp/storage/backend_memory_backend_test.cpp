/*
 * Exercises the in-memory object backend through its storage interface, then the helpers that
 * table readers and publishers put in front of a backend. Most cases store an object, act on it,
 * and compare both the result and the error kind or exact text, so message wording is part of the
 * contract here. Two small backends defined below hide capabilities or answer range reads with a
 * fixed length, which forces failures that a memory backend would not give. Poisoning stays in
 * effect once applied, so tests that use it finish their healthy backend calls first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "storage/backend/memory_backend.h"
#include "storage/backend/object_publication.h"
#include "storage/flush/durable_flush.h"
#include "storage/table/table_object_range.h"
#include "forwarding_backend.h"
#include "sample_ids.h"

namespace velmor::storage {
namespace {

// gtest builds a new fixture object for each test, so every test starts with an empty, unpoisoned
// backend and nothing stored in one can be seen by another.
class MemoryBackendTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
};

TEST_F(MemoryBackendTest, ReadsWritesAndRanges) {
  // The whole mask is compared, so gaining or losing a single capability bit fails here and not
  // somewhere further up.
  EXPECT_EQ(backend->capabilities(), 0x3Fu);
  const auto five = bytes_of("abcde");
  auto meta = backend->write_object(name("tables/b/l0000/t"), five);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->size_bytes, 5u);
  EXPECT_FALSE(meta->fence.has_value());

  EXPECT_EQ(*backend->read_object(name("tables/b/l0000/t")), five);
  // An end past the object is clamped: 2 + 10 = 12, the object has 5 bytes, so bytes 2 to 4 come
  // back.
  EXPECT_EQ(*backend->read_range(name("tables/b/l0000/t"), 2, 10), bytes_of("cde"));
  // A start beyond the last byte is still a success with no bytes. Callers can't rely on an error
  // to learn that they have run off the end.
  EXPECT_TRUE(backend->read_range(name("tables/b/l0000/t"), 7, 10)->empty());

  // Here the end itself can't be represented: 2 + (2^64 - 1) wraps round to 1. That must be
  // refused as InvalidRange, because clamping a wrapped end would yield a range that ends before
  // it starts.
  auto overflow = backend->read_range(name("tables/b/l0000/t"), 2, ~std::uint64_t{0});
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().kind(), BackendErrorKind::InvalidRange);
  EXPECT_EQ(overflow.error().message(), "range 2.. overflows for object tables/b/l0000/t");

  // A missing object fails NotFound before the range is looked at.
  auto missing = backend->read_range(name("tables/b/l0000/u"), 2, ~std::uint64_t{0});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), BackendErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "object tables/b/l0000/u was not found");
  EXPECT_EQ(backend->object_metadata(name("tables/b/l0000/u")).error().kind(), BackendErrorKind::NotFound);

  // A second write to the same name replaces the object as a whole, so the recorded size drops
  // from 5 to 2 and no old tail remains.
  backend->write_object(name("tables/b/l0000/t"), bytes_of("xy"));
  EXPECT_EQ(backend->object_metadata(name("tables/b/l0000/t"))->size_bytes, 2u);
}

TEST_F(MemoryBackendTest, DeleteReportsAbsenceAndListingIsSorted) {
  // Stored in descending order, so the ascending result below can't be mere insertion order.
  backend->write_object(name("wal/0000000000000002"), bytes_of("2"));
  backend->write_object(name("wal/0000000000000001"), bytes_of("1"));
  // Shares the letters of the prefix but not its slash. Matching is on the full text "wal/", so
  // this name must stay out of the listing.
  backend->write_object(name("walx"), bytes_of("x"));
  auto listed = backend->list_prefix(ObjectPrefix::from_trusted("wal/"));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].text(), "wal/0000000000000001");
  EXPECT_EQ((*listed)[1].text(), "wal/0000000000000002");
  EXPECT_EQ(backend->list_prefix(ObjectPrefix::from_trusted(""))->size(), 3u);

  // Deleting is idempotent: removing a missing object succeeds too, and the absent flag is what
  // tells the two outcomes apart. A caller that retries a delete therefore needs no special case
  // for NotFound.
  auto first = backend->delete_object(name("wal/0000000000000001"));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->absent);
  EXPECT_EQ(first->durability, PublishDurability::NonDurable);
  EXPECT_TRUE(backend->delete_object(name("wal/0000000000000001"))->absent);
}

TEST_F(MemoryBackendTest, OnlyNonDurablePublicationAndNoOptionalOperations) {
  auto plain = backend->publish_object(name("manifest/current"), bytes_of("m"), PublishMode::NonDurable);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->durability, PublishDurability::NonDurable);
  EXPECT_EQ(plain->metadata.size_bytes, 1u);

  // The refusal has to come before anything is stored. The metadata lookup after it proves that no
  // bytes became visible under the name.
  auto replace = backend->publish_object(name("manifest/branch-catalog"), bytes_of("m"), PublishMode::Replace);
  ASSERT_FALSE(replace.has_value());
  EXPECT_EQ(replace.error().kind(), PublishErrorKind::Unsupported);
  EXPECT_EQ(replace.error().backend_error().message(), "backend does not support durable_publish");
  EXPECT_EQ(backend->object_metadata(name("manifest/branch-catalog")).error().kind(), BackendErrorKind::NotFound);

  // The helper adds the failure kind and the object name in front of the backend's own text, and
  // passes on the refusal without falling back to a non-durable write.
  auto durable = publish_object_durably(*backend, name("snapshots/0000000000000001"), bytes_of("s"), PublishMode::Create);
  ASSERT_FALSE(durable.has_value());
  EXPECT_EQ(durable.error().message(),
            "publish unsupported failed for snapshots/0000000000000001: backend does not support durable_publish");
  EXPECT_EQ(backend->object_metadata(name("snapshots/0000000000000001")).error().kind(), BackendErrorKind::NotFound);

  EXPECT_EQ(backend->acquire_writer_lock(name("locks/writer")).error().message(),
            "backend does not support single_writer_lock");
  EXPECT_EQ(backend->append_object(name("wal/0000000000000001"), bytes_of("x")).error().message(),
            "backend does not support append_object");
  EXPECT_EQ(backend->durable_sync(name("wal/0000000000000001")).error().message(),
            "backend does not support durable_sync");
  EXPECT_EQ(backend->create_object_if_absent(name("a"), bytes_of("x")).error().message(),
            "backend does not support conditional_create");
  // Unlike its neighbours, this call succeeds and hands back a null handle. Callers must test the
  // pointer as well as the result before appending through it.
  EXPECT_EQ(*backend->open_append(name("a"), 0), nullptr);
  auto link = backend->link_object(name("a"), name("b"));
  ASSERT_FALSE(link.has_value());
  // The error carries the second name, the one the link would have created, and not the existing
  // object's.
  EXPECT_EQ(link.error().object().text(), "b");
  EXPECT_EQ(link.error().backend_error().message(), "backend does not support durable_link");
  EXPECT_EQ(backend->prune_empty_directories(ObjectPrefix::from_trusted("tables/")), 0u);
}

TEST_F(MemoryBackendTest, PoisonedLockFailsEveryOperation) {
  // Stored before the poisoning, so the read failures below can't be explained by a missing
  // object.
  backend->write_object(name("a"), bytes_of("x"));
  backend->poison_for_test();
  EXPECT_EQ(backend->read_object(name("a")).error().message(), "memory backend poisoned");
  EXPECT_EQ(backend->read_object(name("a")).error().kind(), BackendErrorKind::Unknown);
  EXPECT_FALSE(backend->list_prefix(ObjectPrefix::from_trusted("")).has_value());
  auto published = backend->publish_object(name("b"), bytes_of("y"), PublishMode::NonDurable);
  ASSERT_FALSE(published.has_value());
  // The publish and delete kinds say on which side of the change the failure fell: nothing became
  // visible, nothing was removed. A caller can decide from that whether the old state still holds.
  EXPECT_EQ(published.error().kind(), PublishErrorKind::FailedBeforeVisibility);
  EXPECT_EQ(backend->delete_object(name("a")).error().kind(), DeleteErrorKind::FailedBeforeRemoval);
  EXPECT_EQ(backend->shared_object_view(name("a")).error().message(), "memory backend poisoned");
}

// A view is the object's bytes exactly, and stays so (and valid) whatever
// later happens to the object: replaced, appended to, deleted.
TEST(MemoryBackendViews, ViewsAreExactAndOutliveReplacementAppendAndDeletion) {
  // Appending has to be asked for with this mode. A default backend refuses append_object as
  // unsupported, as the test of optional operations shows.
  auto appending = std::make_shared<MemoryBackend>(MemoryBackendMode::Appending);
  const Bytes original = bytes_of("immutable table bytes");
  ASSERT_TRUE(appending->write_object(name("o"), original));
  auto first = appending->shared_object_view(name("o"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, original);

  // The first view is still held, so the append must not grow or move the bytes it points at. The
  // longer content shows up in new reads and in a second view, while the first keeps its old
  // length.
  ASSERT_TRUE(appending->append_object(name("o"), bytes_of("+tail")));
  EXPECT_EQ(**first, original);
  EXPECT_EQ(*appending->read_object(name("o")), bytes_of("immutable table bytes+tail"));
  auto second = appending->shared_object_view(name("o"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(**second, bytes_of("immutable table bytes+tail"));

  // Two views of different lengths are now out. Neither replacing nor deleting the object may
  // disturb them, so their bytes must live as long as the views do and not as long as the name.
  ASSERT_TRUE(appending->write_object(name("o"), bytes_of("replaced")));
  ASSERT_TRUE(appending->delete_object(name("o")));
  EXPECT_EQ(**first, original);
  EXPECT_EQ(**second, bytes_of("immutable table bytes+tail"));
  EXPECT_EQ(appending->shared_object_view(name("o")).error().kind(), BackendErrorKind::NotFound);
  // A sole owner still appends (the object has no view out).
  ASSERT_TRUE(appending->write_object(name("p"), bytes_of("a")));
  // With no view held there is nothing to preserve, but the visible result must be the same as in
  // the shared case: "a" then "b" reads as "ab".
  ASSERT_TRUE(appending->append_object(name("p"), bytes_of("b")));
  EXPECT_EQ(*appending->read_object(name("p")), bytes_of("ab"));
}

// An owned write keeps the caller's buffer as the object (no copy: the view
// is that very buffer), reads back byte for byte, replaces what was there
// without touching a view of it, and a refused write leaves the buffer with
// the caller.
TEST(MemoryBackendOwnedWrites, TheBufferBecomesTheObjectAndARefusalKeepsIt) {
  auto backend = std::make_shared<MemoryBackend>();
  Bytes built(300000);
  // The multiplier is odd, so 256 neighbouring bytes are all different, and the shifted term
  // changes the pattern every 512 bytes. Index 0 gives 0 and index 512 gives 67072 + 1, which is 1
  // after truncation, so a misplaced block would not compare equal.
  for (std::size_t i = 0; i < built.size(); ++i) built[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  // The copy and the address must both be taken before the move below, since an accepted write
  // leaves the caller's vector empty.
  const Bytes expected = built;
  const std::uint8_t* buffer = built.data();
  auto meta = backend->write_object_owned(name("tables/b/l0001/t"), std::move(built));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->size_bytes, expected.size());
  EXPECT_TRUE(built.empty());
  auto view = backend->shared_object_view(name("tables/b/l0001/t"));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ((*view)->data(), buffer) << "the backend must hold the caller's buffer, not a copy";
  EXPECT_EQ(**view, expected);
  EXPECT_EQ(*backend->read_object(name("tables/b/l0001/t")), expected);
  // The object ends at 300000, so asking for 100 bytes from 299990 is clamped to the last 10.
  EXPECT_EQ(*backend->read_range(name("tables/b/l0001/t"), 299990, 100),
            Bytes(expected.end() - 10, expected.end()));
  EXPECT_EQ(backend->object_metadata(name("tables/b/l0001/t"))->size_bytes, expected.size());

  Bytes other = bytes_of("replacement");
  // The first view is still held while its object is replaced, so the old buffer has to survive
  // until that view goes.
  ASSERT_TRUE(backend->write_object_owned(name("tables/b/l0001/t"), std::move(other)));
  EXPECT_EQ(*backend->read_object(name("tables/b/l0001/t")), bytes_of("replacement"));
  EXPECT_EQ(**view, expected) << "a view of the replaced object keeps its bytes";

  backend->poison_for_test();
  Bytes refused = bytes_of("kept by the caller");
  // std::move is just a cast, so the backend decides whether the buffer is taken. It must find the
  // poisoned lock before it touches the argument, otherwise the caller would lose bytes that were
  // stored nowhere.
  auto failed = backend->write_object_owned(name("tables/b/l0001/u"), std::move(refused));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "memory backend poisoned");
  EXPECT_EQ(refused, bytes_of("kept by the caller"));
}

// Backends that keep no objects in memory write a copy and leave the buffer.
TEST(MemoryBackendOwnedWrites, OtherBackendsWriteACopy) {
  auto inner = std::make_shared<MemoryBackend>();
  testing::ForwardingBackend forwarding(inner);
  Bytes built = bytes_of("table bytes");
  // The same call on a backend that does not take ownership: the bytes reach the inner backend,
  // yet the source vector keeps its content. Code that calls write_object_owned can't assume the
  // buffer is empty after a success.
  ASSERT_TRUE(forwarding.write_object_owned(name("o"), std::move(built)));
  EXPECT_EQ(built, bytes_of("table bytes"));
  EXPECT_EQ(*inner->read_object(name("o")), bytes_of("table bytes"));
}

// A backend offering only some capabilities of the one it forwards to.
class CapabilityMaskedBackend final : public testing::ForwardingBackend {
 public:
  // The second argument lists the bits to take away, not the ones to keep.
  CapabilityMaskedBackend(BackendHandle inner, CapabilityMask without)
      : ForwardingBackend(std::move(inner)), without_(without) {}
  // Only the advertised mask changes, and no operation is overridden here. A check that refuses
  // through this class has therefore consulted the mask and not tripped over a failing call.
  CapabilityMask capabilities() const override { return ForwardingBackend::capabilities() & ~without_; }

 private:
  CapabilityMask without_;
};

// The stored reader's first check, in its order: range reads are needed,
// a count of 0 is refused before the backend is asked, and a backend that
// keeps no metadata is taken at its word for any other count.
TEST(StoredObjectByteCount, ChecksRunInOrder) {
  BackendHandle memory = new_memory_backend();
  const ObjectName object = name("tables/b/l0000/t");
  ASSERT_TRUE(memory->write_object(object, bytes_of("abcde")));
  // The wrappers share one memory backend, so the object stored above is visible through each of
  // them and only the advertised capabilities differ between cases.
  const auto without = [&](BackendCapability c) { return std::make_shared<CapabilityMaskedBackend>(memory, capability_bit(c)); };
  struct Case {
    const char* what;
    BackendHandle backend;
    const char* object;
    std::uint64_t expected;
    // Compared as a prefix of the real message, which lets the missing-object case leave out the
    // backend's own wording.
    std::string message;  // empty: accepted
  };
  // Cases that break two rules at once settle the order. Zero without range reads reports the
  // missing capability, while zero without metadata reports the zero count. A count of 6 for a
  // 5-byte object passes when metadata is hidden, because there is nothing to compare it with.
  const Case cases[] = {
      {"matching count", memory, "tables/b/l0000/t", 5, ""},
      {"count differs", memory, "tables/b/l0000/t", 6,
       "immutable table object tables/b/l0000/t decoded facts mismatch field byte_count"},
      {"count of zero", memory, "tables/b/l0000/t", 0,
       "immutable table object tables/b/l0000/t source is invalid: table object byte count is zero"},
      {"object missing", memory, "tables/b/l0000/u", 5, "failed to read immutable table object tables/b/l0000/u: "},
      {"no metadata, any count", without(BackendCapability::ObjectMetadata), "tables/b/l0000/t", 6, ""},
      {"no metadata, count of zero", without(BackendCapability::ObjectMetadata), "tables/b/l0000/t", 0,
       "immutable table object tables/b/l0000/t source is invalid: table object byte count is zero"},
      {"no range reads, count of zero", without(BackendCapability::ReadRange), "tables/b/l0000/t", 0,
       "cannot read immutable table object tables/b/l0000/t: backend lacks read_range"},
  };
  for (const Case& c : cases) {
    auto checked = check_stored_object_byte_count(*c.backend, name(c.object), c.expected);
    if (c.message.empty()) {
      // gtest evaluates the streamed text only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(checked.has_value()) << c.what << ": " << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.what;
    // A backend's own text follows its error's prefix.
    EXPECT_EQ(checked.error().message().substr(0, c.message.size()), c.message) << c.what;
  }
}

// The object does exist, so the refusal is about views and not absence. Its own error kind lets a
// caller tell "no views here" from NotFound.
TEST(MemoryBackendViews, BackendsWithoutViewsRefuseWithUnsupportedOperation) {
  testing::ForwardingBackend forwarding(new_memory_backend());
  ASSERT_TRUE(forwarding.write_object(name("o"), bytes_of("x")));
  auto refused = forwarding.shared_object_view(name("o"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), BackendErrorKind::UnsupportedOperation);
}

// Four threads write and read back two shared names. Each value is one byte repeated, so a read
// that mixed two writes would contain a byte unlike its first.
TEST_F(MemoryBackendTest, ConcurrentWritersAndReadersSeeWholeObjects) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0 and 2 share t0 while 1 and 3 share t1, so both names have competing writers.
      const ObjectName n = ObjectName::from_trusted("tables/b/l0000/t" + std::to_string(t % 2));
      for (int i = 0; i < kRounds; ++i) {
        // Length and fill both change with the round: round 100 writes 1 + 36 = 37 bytes of value
        // 100. Lengths run from 1 to 64, so index 0 below exists in any whole object.
        const Bytes value(static_cast<std::size_t>(1 + i % 64), static_cast<std::uint8_t>(i));
        backend->write_object(n, value);
        auto read = backend->read_object(n);
        if (!read) continue;
        for (auto b : *read) {
          if (b != (*read)[0]) ++torn;
        }
      }
    });
  }
  // The counter and the listing are final only once the writers have ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backend->list_prefix(ObjectPrefix::from_trusted("tables/"))->size(), 2u);
}

// Absence is an answer and not a failure: the existence check turns NotFound into false but passes
// other backend errors on, with its own prefix in front.
TEST(ObjectPublicationChecks, ExistenceAndOutcomeVerification) {
  MemoryBackend backend;
  backend.write_object(name("tables/b/l0000/t"), bytes_of("abc"));
  EXPECT_TRUE(*object_exists(backend, name("tables/b/l0000/t")));
  EXPECT_FALSE(*object_exists(backend, name("tables/b/l0000/u")));
  backend.poison_for_test();
  auto failed = object_exists(backend, name("tables/b/l0000/t"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "failed to read immutable table object metadata tables/b/l0000/t: memory backend poisoned");

  // Outcomes are built by hand to show which mismatch is named first. With size 4 both size and
  // durability are wrong and size_bytes is reported; with name "b" both name and durability are
  // wrong and object is reported. Durability is thus looked at last.
  const PublishOutcome non_durable{name("a"), BackendMetadata{3, std::nullopt}, PublishDurability::NonDurable};
  EXPECT_EQ(verify_object_metadata(name("a"), 3, non_durable).error().field.view(), "durability");
  EXPECT_EQ(verify_object_metadata(name("a"), 4, non_durable).error().field.view(), "size_bytes");
  EXPECT_EQ(verify_object_metadata(name("b"), 3, non_durable).error().field.view(), "object");
  const PublishOutcome durable{name("a"), BackendMetadata{3, std::nullopt}, PublishDurability::Durable};
  EXPECT_TRUE(verify_object_metadata(name("a"), 3, durable).has_value());
}

// A backend that answers range reads with a fixed number of bytes, to check
// that the range reader refuses answers of the wrong length.
class FixedAnswerBackend final : public ObjectBackend {
 public:
  explicit FixedAnswerBackend(std::size_t answer) : answer_(answer) {}
  CapabilityMask capabilities() const override { return 0x3F; }
  std::expected<Bytes, BackendError> read_object(const ObjectName&) const override { return Bytes(answer_, 1); }
  std::expected<Bytes, BackendError> read_range(const ObjectName&, std::uint64_t, std::uint64_t) const override {
    // Counted before the failure branch, so a failing call counts as having reached the backend
    // too.
    ++calls;
    if (fail) return std::unexpected(BackendError(BackendErrorKind::NotFound, "gone"));
    return Bytes(answer_, 1);
  }
  // An empty initializer makes a successful result with default metadata, not an error.
  std::expected<BackendMetadata, BackendError> write_object(const ObjectName&, BytesView) override { return {}; }
  std::expected<DeleteOutcome, DeleteError> delete_object(const ObjectName& n) override {
    return DeleteOutcome{n, true, PublishDurability::NonDurable};
  }
  std::expected<std::vector<ObjectName>, BackendError> list_prefix(const ObjectPrefix&) const override { return {}; }
  std::expected<BackendMetadata, BackendError> object_metadata(const ObjectName&) const override { return {}; }
  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView, PublishMode) override {
    return std::unexpected(PublishError::unsupported(n, BackendCapability::DurablePublish));
  }
  // Mutable because read_range is const in the interface yet has to record that it was called.
  mutable int calls = 0;
  bool fail = false;

 private:
  std::size_t answer_;
};

TEST(TableObjectRange, RangesAreCheckedBeforeAndAfterTheBackend) {
  auto backend = std::make_shared<MemoryBackend>();
  backend->write_object(name("tables/b/l0000/t"), bytes_of("0123456789abcde"));
  // The 15 is the count the source declares for the object. Requests are checked against this
  // number, so it has to match the literal stored above.
  const TableObjectSource source{backend, name("tables/b/l0000/t"), 15};

  // The end of the object is a valid start for an empty range, whereas 16 below is refused even
  // with length 0.
  EXPECT_TRUE(read_table_object_range(source, 15, 0)->empty());
  EXPECT_EQ(*read_table_object_range(source, 10, 5), bytes_of("abcde"));
  // Must be given a failed result whose error is the SourceRead kind: it reads the error and
  // follows the pointer without checking either.
  const auto refusal = [](const std::expected<Bytes, TableRuntimeError>& r) {
    return std::string(r.error().get_if<TableRuntimeError::SourceRead>()->reason.view());
  };
  EXPECT_EQ(refusal(read_table_object_range(source, 16, 0)), "range exceeds table object byte count");
  EXPECT_EQ(refusal(read_table_object_range(source, 10, 6)), "range exceeds table object byte count");
  // The sum wraps to 1, which would pass a plain comparison with 15, so overflow needs a check of
  // its own.
  EXPECT_EQ(refusal(read_table_object_range(source, ~std::uint64_t{0}, 2)), "range end overflows");

  auto short_backend = std::make_shared<FixedAnswerBackend>(4);
  const TableObjectSource short_source{short_backend, name("tables/b/l0000/t"), 15};
  // The request for 5 bytes lies inside the declared 15, so it reaches the backend, and the 4-byte
  // answer is what gets refused.
  auto short_read = read_table_object_range(short_source, 0, 5);
  EXPECT_EQ(refusal(short_read), "short table object range read");
  // The reader's reason is kept twice: as a field of the runtime error and as a typed source
  // beneath it whose message also names the object.
  const auto* read_error = error_as<TableObjectReadError>(short_read.error().source());
  ASSERT_NE(read_error, nullptr);
  EXPECT_EQ(read_error->message(), "immutable table object tables/b/l0000/t source is invalid: short table object range read");
  EXPECT_EQ(refusal(read_table_object_range(short_source, 0, 16)), "range exceeds table object byte count");
  EXPECT_EQ(short_backend->calls, 1);  // the out-of-range request never reached it

  // One byte too many is refused as well. The reader does not trim the answer to the length
  // requested.
  auto long_backend = std::make_shared<FixedAnswerBackend>(6);
  EXPECT_EQ(refusal(read_table_object_range(TableObjectSource{long_backend, name("tables/b/l0000/t"), 15}, 0, 5)),
            "long table object range read");

  // Its answer would have the right length, so the flag is the sole reason this read fails.
  auto failing = std::make_shared<FixedAnswerBackend>(5);
  failing->fail = true;
  auto failed = read_table_object_range(TableObjectSource{failing, name("tables/b/l0000/t"), 15}, 0, 5);
  EXPECT_EQ(refusal(failed), "backend table object range read failed");
  // Three layers are unwrapped: the runtime error, the table read error in its Backend form, and
  // the backend error itself. The NotFound kind at the bottom must survive the wrapping so callers
  // can still act on it.
  const auto* backend_variant = error_as<TableObjectReadError>(failed.error().source());
  ASSERT_NE(backend_variant, nullptr);
  ASSERT_TRUE(backend_variant->is<TableObjectReadError::Backend>());
  const auto* backend_error = error_as<BackendError>(backend_variant->source());
  ASSERT_NE(backend_error, nullptr);
  EXPECT_EQ(backend_error->kind(), BackendErrorKind::NotFound);
}

}  // namespace
}  // namespace velmor::storage
