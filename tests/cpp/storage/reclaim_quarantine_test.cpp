// The quarantine over a real directory: moves of one object and their
// resumption from every state a crash can leave, purge under its proof,
// reconciliation of the quarantine family with its inventory, and the rule
// that says when a sweep is due.

#include <gtest/gtest.h>

#include "directory_test_support.h"
#include "reclaim_test_support.h"
#include "test_values.h"
#include "storage/names/object_layout.h"
#include "storage/format/quarantine_inventory_codec.h"
#include "storage/reclaim/quarantine_purge.h"
#include "storage/reclaim/quarantine_repair.h"
#include "storage/reclaim/quarantine_store.h"
#include "storage/lifecycle/maintenance_queue.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;
using O = QuarantineEntryOutcome;

const DatabaseId kQuarantineDb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::string_view kCodec = "identity";

using testing::branch_of;

// The fixture gives tests two ways to the same directory. backend_ goes to it directly and serves
// to arrange states and check results, while faults_ wraps it and is handed to the code under
// test, so an armed failure or a call counter touches only the operation being tested.
class Quarantine : public TemporaryDirectoryTest {
 protected:
  void SetUp() override {
    TemporaryDirectoryTest::SetUp();
    std::filesystem::create_directories(root_);
    faults_ = std::make_shared<ReclaimFaultBackend>(backend_);
  }

  // The sources sit under branch 7 while the records quarantine them for branch 1. The quarantine
  // path and the inventory therefore follow the branch in the record, not the one in the table's
  // own name.
  ObjectName table(int i) {
    return *table_data_object_name(branch_of(7).to_string(), 0, "t" + std::to_string(i));
  }
  // Replace lets a test overwrite an object it stored earlier, as the batch test does with table
  // 5. The ASSERT leaves only this helper when it fails; the calling test runs on.
  void store(const ObjectName& n, std::string_view text) {
    ASSERT_TRUE(backend_->publish_object(n, bytes_of(text), PublishMode::Replace).has_value());
  }
  // Any metadata error counts as absence here, not only a missing object. Going through backend_
  // keeps the answer independent of what is armed on faults_.
  bool exists(const ObjectName& n) const { return backend_->object_metadata(n).has_value(); }

  // The health is turned into a gate when the record is built, so a move learns about a blocked
  // state from the record it is given. The timestamp 42 is what the tests later look for in
  // quarantined_at, and list_only uses the same one.
  QuarantineRecord record(const ObjectName& source, RecoveryHealth health = {}) {
    auto r = validate_quarantine_record(std::string(kCodec), source, branch(), kQuarantineDb, 42, quarantine_gate_for(health));
    EXPECT_TRUE(r.has_value());
    return *r;
  }
  QuarantineEntryReport move(const ObjectName& source) { return move_objects_to_quarantine(*faults_, record(source)); }
  static BranchId branch() { return branch_of(1); }
  // The copy's name needs nothing but the branch and the source's text. A test can thus plant or
  // look up a copy without running a move first.
  ObjectName copy_of(const ObjectName& source) const {
    return *quarantine_object_name_for_branch(branch(), quarantine_object_id_for(source.text()));
  }
  // Each call reads the stored inventory again, so the result is a snapshot: a move or purge after
  // it is not reflected, and neither is its token still current.
  LoadedQuarantineInventory inventory() const {
    auto loaded = load_quarantine_inventory(*backend_, branch(), kQuarantineDb, kCodec);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().message());
    return *loaded;
  }
  // Lists an entry for `source` without moving anything (the state after a
  // crash right after the inventory publication).
  void list_only(const ObjectName& source, std::uint64_t size) {
    // The new entry is appended at the end and the whole list is then sorted again, because
    // entries are kept in object_id order and the new id may belong anywhere. Entries already
    // stored are carried over, so repeated calls add up.
    auto inv = inventory().inventory;
    inv.entries.push_back(*validate_inventory_entry(quarantine_object_id_for(source.text()), source, size, 42));
    auto sorted = new_sorted_quarantine_inventory(kQuarantineDb, branch(), std::string(kCodec), inv.entries);
    ASSERT_TRUE(publish_quarantine_inventory(*backend_, *sorted).has_value());
  }

  // Settings on this object stay armed until a test clears them. A new fixture is built for each
  // test, so none carry over from one test to the next.
  std::shared_ptr<ReclaimFaultBackend> faults_;
};

// A read that finds nothing is absence, whether the backend says so with
// NotFound or not; any other read failure names the object.
TEST_F(Quarantine, ProbingAnObjectTellsAbsenceFromAFailedRead) {
  // Only reads are intercepted; with fail unset they reach the real directory. This lets one
  // object be seen as present, as gone and as unreadable without changing what is stored.
  class FailingReads final : public ForwardingBackend {
   public:
    using ForwardingBackend::ForwardingBackend;
    std::optional<BackendErrorKind> fail;
    std::expected<Bytes, BackendError> read_object(const ObjectName& n) const override {
      if (fail) return std::unexpected(BackendError(*fail, "injected"));
      return ForwardingBackend::read_object(n);
    }
  };
  FailingReads backend(backend_);
  const ObjectName name = *table_data_object_name(branch_of(3).to_string(), 0, "t1");
  // The result has two layers: the outer one says whether the probe could be answered, the inner
  // one whether there is an object. Absence is a successful probe with an empty inner value, hence
  // the two separate checks below.
  auto absent = backend_probe_object(backend, name);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  ASSERT_TRUE(backend_->publish_object(name, bytes_of("rows"), PublishMode::Create));
  auto present = backend_probe_object(backend, name);
  ASSERT_TRUE(present && *present);
  EXPECT_EQ(**present, bytes_of("rows"));
  // The object is stored by now, so the empty answer can come only from the error kind that the
  // read returned.
  backend.fail = BackendErrorKind::NotFound;
  auto gone = backend_probe_object(backend, name);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  backend.fail = BackendErrorKind::PermissionDenied;
  auto failed = backend_probe_object(backend, name);
  ASSERT_FALSE(failed.has_value());
  ASSERT_TRUE(failed.error().is<QuarantineError::Read>());
  // Calling rfind with position 0 and comparing to 0 is a prefix test. The message must start with
  // the object's name, while the backend's own text after the colon is left open.
  EXPECT_EQ(failed.error().message().rfind("failed to read object " + name.text() + ": ", 0), 0u)
      << failed.error().message();
}

TEST_F(Quarantine, ObjectIdsAreDerivedFromTheSourceName) {
  const std::string a = quarantine_object_id_for("tables/x/l0000/a");
  // The same source must give the same id on every call, since a later move finds an earlier one's
  // entry and copy through it. Two sources that shared an id would claim the same copy.
  EXPECT_EQ(a, quarantine_object_id_for("tables/x/l0000/a"));
  EXPECT_NE(a, quarantine_object_id_for("tables/x/l0000/b"));
  ASSERT_EQ(a.size(), 7u + 32u);
  EXPECT_TRUE(a.starts_with("object-"));
  // The search starts at index 7, just past the "object-" prefix, whose letters would not pass as
  // hex digits. The 39 characters are thus 7 of prefix and 32 of lowercase hex.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 7), std::string::npos);

  // Each of the three calls has exactly one bad argument, so the field named in the error shows
  // which check refused it: a source already inside the quarantine, an unset database id, and a
  // timestamp of zero.
  auto quarantine_source = validate_quarantine_record("identity", *ObjectName::from_text("quarantine/x/y"), branch(),
                                                      kQuarantineDb, 1, {});
  ASSERT_FALSE(quarantine_source.has_value());
  EXPECT_EQ(quarantine_source.error().get_if<LifecycleError::InvalidConfig>()->field.view(), "source_object");
  auto zero_db = validate_quarantine_record("identity", table(1), branch(), DatabaseId{}, 1, {});
  EXPECT_EQ(zero_db.error().get_if<LifecycleError::InvalidConfig>()->field.view(), "database_id");
  auto epoch = validate_quarantine_record("identity", table(1), branch(), kQuarantineDb, 0, {});
  EXPECT_EQ(epoch.error().get_if<LifecycleError::InvalidConfig>()->field.view(), "quarantine_timestamp");
}

TEST_F(Quarantine, FreshMovesListCopyThenRemoveAndKeepEntriesSorted) {
  for (int i = 0; i < 5; ++i) store(table(i), "bytes of table " + std::to_string(i));
  // The tables are moved from last to first, one inventory publication after another. The expected
  // entry count 5 - i follows from that: table 4 gives 1, table 0 gives 5.
  for (int i = 4; i >= 0; --i) {
    QuarantineEntryReport r = move(table(i));
    ASSERT_EQ(r.outcome, O::Moved) << (r.error ? r.error->message() : "");
    // The prefix "bytes of table " has 15 characters and the digit adds one, which makes 16.
    EXPECT_EQ(r.size_bytes, 16u);
    EXPECT_EQ(r.inventory_entries, static_cast<std::uint64_t>(5 - i));
    EXPECT_FALSE(exists(table(i)));
    // The copy is read straight from the disk, under its object name plus the suffix the directory
    // backend gives files, so this check does not lean on the backend's own read path.
    EXPECT_EQ(read_file(root_ / (copy_of(table(i)).text() + ".object@")), "bytes of table " + std::to_string(i));
  }
  auto listed = inventory();
  ASSERT_EQ(listed.inventory.entries.size(), 5u);
  // The comparison is strict, so it rules out duplicate ids as well as a wrong order.
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_LT(listed.inventory.entries[i - 1].object_id, listed.inventory.entries[i].object_id);
  }
  EXPECT_EQ(listed.inventory.entries[0].quarantined_at, 42u);
  // A source that is gone by now was already quarantined.
  EXPECT_EQ(move(table(2)).outcome, O::AlreadyQuarantined);
  // One that never existed cannot be read.
  QuarantineEntryReport missing = move(table(9));
  // Table 9 has neither a source nor an entry, whereas table 2 above has an entry and a copy. A
  // missing source alone does not decide the outcome; the listing does.
  EXPECT_EQ(missing.outcome, O::ReadFailed);
  EXPECT_NE(missing.error->message().find("quarantine service failed"), std::string::npos);
}

// Every state a crash between two steps of a move can leave, and what the
// next move of the same source makes of it.
TEST_F(Quarantine, TheNextMoveFinishesWhatACrashLeft) {
  const std::string bytes = "table bytes";
  // The first three flags say what is put in place before the move, the last three what must be
  // there after it. The source flag and source_after are separate because a resumed move removes
  // the source.
  struct Case {
    const char* name;
    bool listed, copy, source;
    O expected;
    bool source_after, copy_after, listed_after;
  };
  // In the first row the entry and source exist, so the move makes the copy and then deletes the
  // source. In the last row the entry points at nothing that still exists, and the move drops it
  // from the inventory instead of reporting an error.
  const Case cases[] = {
      {"listed, no copy, source", true, false, true, O::Resumed, false, true, true},
      {"listed, copy, source", true, true, true, O::Resumed, false, true, true},
      {"listed, copy, no source", true, true, false, O::AlreadyQuarantined, false, true, true},
      {"listed, neither", true, false, false, O::SourceAbsent, false, false, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row uses its own source, 100 to 103, because all rows share one inventory and entries
    // from earlier rows are still in it.
    const ObjectName source = table(100 + i++);
    if (c.listed) list_only(source, bytes.size());
    if (c.copy) store(copy_of(source), bytes);
    if (c.source) store(source, bytes);
    QuarantineEntryReport r = move(source);
    EXPECT_EQ(r.outcome, c.expected) << (r.error ? r.error->message() : "");
    // None of the four states is an error, including the one where both source and copy are gone;
    // the outcome alone tells them apart.
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(exists(source), c.source_after);
    EXPECT_EQ(exists(copy_of(source)), c.copy_after);
    if (c.copy_after) {
      EXPECT_EQ(read_file(root_ / (copy_of(source).text() + ".object@")), bytes);
    }
    bool listed = false;
    // The entry is looked up by source, since counting entries would also count those left by
    // earlier rows.
    for (const auto& e : inventory().inventory.entries) listed |= e.source_object == source;
    EXPECT_EQ(listed, c.listed_after);
  }
}

// A stored inventory is checked entry by entry when it is read back, as when
// it is published: one listing the reserved id or a source inside the
// quarantine is refused as damaged (the open then refuses it, or a lossy open
// sets it aside), and the file is left as it was.
TEST_F(Quarantine, AStoredInventoryWithAnEntryNoPublicationWouldListIsRefusedOnLoad) {
  // A name inside the quarantine family itself, used below as the source of an entry.
  const ObjectName inside = *quarantine_object_name_for_branch(branch(), "elsewhere");
  // Copies are named quarantine/<branch>/<id>, and the inventory's own name also starts with
  // quarantine/<branch>/manifest, which is why that id is reserved. The field is the one the load
  // error must mention.
  struct Case {
    std::string object_id;
    ObjectName source;
    std::string_view field;
  } cases[] = {
      {"manifest", table(1), "object_id"},
      {quarantine_object_id_for(inside.text()), inside, "source_object"},
  };
  const ObjectName name = *quarantine_manifest_name_for_branch(branch());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object_id);
    // Checking a single entry accepts both cases. The refusals further down therefore come from
    // the checks on a whole inventory, made on load and on publication.
    auto entry = validate_inventory_entry(c.object_id, c.source, 12, 42);
    ASSERT_TRUE(entry.has_value());
    QuarantineInventory stored{kQuarantineDb, branch(), std::string(kCodec), {*entry}};
    // The bytes are encoded and stored directly because publish_quarantine_inventory refuses such
    // an inventory, as the check near the end of the loop shows.
    auto bytes = encode_quarantine_inventory(stored);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_TRUE(backend_->publish_object(name, *bytes, PublishMode::Replace).has_value());
    auto loaded = load_quarantine_inventory(*backend_, branch(), kQuarantineDb, kCodec);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().is<QuarantineError::Decode>()) << loaded.error().message();
    EXPECT_NE(loaded.error().message().find(c.field), std::string::npos) << loaded.error().message();
    EXPECT_FALSE(publish_quarantine_inventory(*backend_, stored).has_value());
    auto still = backend_->read_object(name);
    ASSERT_TRUE(still.has_value());
    // Comparing the bytes covers both calls above: neither the refused load nor the refused
    // publication may rewrite or remove the stored inventory.
    EXPECT_EQ(*still, *bytes);
  }
}

TEST_F(Quarantine, CopiesThatDisagreeAreMismatchesAndNothingIsRemoved) {
  // A copy of another size than its entry.
  const ObjectName a = table(1);
  store(a, "twelve bytes");
  list_only(a, 12);
  // The entry says 12 bytes and the copy has 5, so the sizes alone show the disagreement. The
  // source stays, since it may be the only good version of the data.
  store(copy_of(a), "short");
  QuarantineEntryReport sized = move(a);
  EXPECT_EQ(sized.outcome, O::InventoryMismatch);
  EXPECT_EQ(sized.error->code(), "corruption.lifecycle.quarantine");
  EXPECT_TRUE(exists(a));
  // Same size, other bytes.
  const ObjectName b = table(2);
  store(b, "twelve bytes");
  list_only(b, 12);
  // This copy has the listed 12 bytes too, so a size check passes and only comparing the contents
  // finds the difference.
  store(copy_of(b), "twelve BYTES");
  EXPECT_EQ(move(b).outcome, O::InventoryMismatch);
  EXPECT_TRUE(exists(b));
  // A copy nobody listed.
  const ObjectName c = table(3);
  store(c, "x");
  // The copy matches its source byte for byte, yet the move is still refused: without an entry,
  // nothing records where the copy came from.
  store(copy_of(c), "x");
  QuarantineEntryReport unlisted = move(c);
  EXPECT_EQ(unlisted.outcome, O::InventoryMismatch);
  EXPECT_TRUE(exists(c));
  // The observation names the branch but never stops writes.
  ASSERT_TRUE(unlisted.observed_health.has_value());
  EXPECT_EQ(unlisted.observed_health->kind, RecoveryHealth::Kind::Degraded);
  EXPECT_EQ(unlisted.observed_health->level, 2);
  // The branch travels in the fault's detail, so that health debt can be tied to the quarantine it
  // concerns.
  EXPECT_EQ(unlisted.observed_health->faults.at(0).detail, branch().to_string());
}

TEST_F(Quarantine, GatesAndCapabilitiesRefuseBeforeTouchingAnything) {
  store(table(1), "abc");
  RecoveryHealth failed;
  failed.kind = RecoveryHealth::Kind::Failed;
  // The counter is cleared so that the zero below speaks for the move alone. The refusal must come
  // from the gate in the record, before any counted backend call.
  faults_->calls = 0;
  QuarantineEntryReport blocked = move_objects_to_quarantine(*faults_, record(table(1), failed));
  EXPECT_EQ(blocked.outcome, O::BlockedProofIncomplete);
  // A blocked move is a decision and not a failure: no error is set, and the health that caused it
  // is handed back unchanged.
  EXPECT_FALSE(blocked.error.has_value());
  EXPECT_EQ(blocked.observed_health, failed);
  EXPECT_EQ(faults_->calls.load(), 0);

  for (BackendCapability hidden : {BackendCapability::DurablePublish, BackendCapability::ObjectMetadata}) {
    // The assignment replaces the whole mask, so each turn hides one capability and shows that
    // either one missing is enough to refuse.
    faults_->hidden = capability_bit(hidden);
    QuarantineEntryReport refused = move(table(1));
    EXPECT_EQ(refused.outcome, O::ServiceFailed);
    EXPECT_EQ(faults_->calls.load(), 0);
    ASSERT_NE(refused.error->source(), nullptr);
    // The report's error is a wrapper; the missing capability is named by the error underneath it,
    // reached through source().
    EXPECT_EQ(refused.error->source()->message(), "backend does not support " + std::string(display_name(hidden)));
  }
  faults_->hidden = 0;
  EXPECT_TRUE(exists(table(1)));
}

TEST_F(Quarantine, PublicationFailuresLeaveTheSourceInPlace) {
  store(table(1), "abc");
  // The prefix picks the step that fails. Here it matches the inventory, the first thing a move
  // publishes, so the move stops before making a copy.
  faults_->fail_publish_prefix = "quarantine/" + branch().to_string() + "/manifest";
  EXPECT_EQ(move(table(1)).outcome, O::InventoryPublicationFailed);
  // The publication now fails after the rename, when the new inventory may already be in place.
  // The caller gets a separate outcome because it cannot assume the entry is absent.
  faults_->publish_after_rename = true;
  EXPECT_EQ(move(table(1)).outcome, O::InventoryPublicationUncertain);
  // With the prefix on the object ids, the inventory goes through and the copy is what fails.
  faults_->fail_publish_prefix = "quarantine/" + branch().to_string() + "/object-";
  faults_->publish_after_rename = false;
  EXPECT_EQ(move(table(1)).outcome, O::ObjectPublicationFailed);
  EXPECT_TRUE(exists(table(1)));
  faults_->fail_publish_prefix.clear();
  // Listing and copying now succeed and only the last step fails, which leaves entry, copy and
  // source all present.
  faults_->fail_delete_prefix = "tables/";
  QuarantineEntryReport debt = move(table(1));
  EXPECT_EQ(debt.outcome, O::SourceDeleteFailed);
  EXPECT_TRUE(exists(table(1)));
  faults_->fail_delete_prefix.clear();
  // The outcome is Resumed and not Moved because the entry already exists; the move only has the
  // source left to delete.
  EXPECT_EQ(move(table(1)).outcome, O::Resumed);
  EXPECT_FALSE(exists(table(1)));
}

// A batch lists every fresh object with one inventory publication, leaves
// what needs the single move's care (a crash's leftover, an unlisted copy)
// to it, and stops taking records once their bytes reach the allowance.
TEST_F(Quarantine, ABatchListsItsFreshObjectsInOnePublication) {
  for (int i = 0; i < 6; ++i) store(table(i), "bytes of table " + std::to_string(i));
  list_only(table(4), 16);  // a crash after the listing: the move resumes it
  store(table(5), "x");
  store(copy_of(table(5)), "x");  // a copy nobody listed
  std::vector<QuarantineRecord> records;
  for (int i = 0; i < 6; ++i) records.push_back(record(table(i)));
  // The count is reset just before the batch so that it covers the batch's own publications.
  faults_->inventory_publishes = 0;
  // The allowance of 1 << 20 bytes is far above the 81 bytes stored here (five tables of 16 and
  // one of 1), so it does not cut this batch short.
  std::vector<QuarantineEntryReport> reports = move_objects_to_quarantine_batch(*faults_, records, 1 << 20);
  // Reports come back in the order of the records, which is how the checks below match them to
  // tables by index.
  ASSERT_EQ(reports.size(), 6u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reports[i].outcome, O::Moved) << i << (reports[i].error ? reports[i].error->message() : "");
    EXPECT_EQ(reports[i].size_bytes, 16u);
    EXPECT_FALSE(exists(table(i)));
    EXPECT_EQ(read_file(root_ / (copy_of(table(i)).text() + ".object@")), "bytes of table " + std::to_string(i));
  }
  EXPECT_EQ(reports[4].outcome, O::Resumed);
  EXPECT_FALSE(exists(table(4)));
  EXPECT_EQ(reports[5].outcome, O::InventoryMismatch);
  EXPECT_TRUE(exists(table(5)));
  EXPECT_EQ(faults_->inventory_publishes.load(), 1);  // the four fresh ones together; the resume needs none
  // Five entries are the four fresh tables plus table 4, listed beforehand. Table 5 was refused
  // and must not gain an entry.
  EXPECT_EQ(inventory().inventory.entries.size(), 5u);

  // An allowance the first record reaches: only it is taken.
  for (int i = 10; i < 13; ++i) store(table(i), "sixteen bytes!!!");
  std::vector<QuarantineRecord> more{record(table(10)), record(table(11)), record(table(12))};
  // The first record's 16 bytes reach the allowance of 16, so the batch ends there. Records it did
  // not take get no report, so a caller must compare the sizes and offer the rest again.
  std::vector<QuarantineEntryReport> one = move_objects_to_quarantine_batch(*faults_, more, 16);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].outcome, O::Moved);
  EXPECT_TRUE(exists(table(11)));

  // The batch's inventory publication fails: every record falls back to the
  // single move, which reports the failure, and every source stays.
  faults_->fail_publish_prefix = "quarantine/" + branch().to_string() + "/manifest";
  std::vector<QuarantineEntryReport> failed =
      move_objects_to_quarantine_batch(*faults_, std::vector<QuarantineRecord>{more[1], more[2]}, 1 << 20);
  ASSERT_EQ(failed.size(), 2u);
  // The failure left no state that blocks another attempt: the same two records are moved normally
  // once the fault is cleared.
  for (const auto& r : failed) EXPECT_EQ(r.outcome, O::InventoryPublicationFailed);
  EXPECT_TRUE(exists(table(11)));
  EXPECT_TRUE(exists(table(12)));
  faults_->fail_publish_prefix.clear();
  std::vector<QuarantineEntryReport> retried =
      move_objects_to_quarantine_batch(*faults_, std::vector<QuarantineRecord>{more[1], more[2]}, 1 << 20);
  ASSERT_EQ(retried.size(), 2u);
  for (const auto& r : retried) EXPECT_EQ(r.outcome, O::Moved);
}

// The batch's copies are all made before any source goes: a copy that
// fails keeps its own source (listed, for the next move to finish) and no
// other, and a source delete that fails is health debt for that object only.
TEST_F(Quarantine, ABatchDeletesOnlyTheSourcesWhoseCopiesAreDurable) {
  for (int i = 0; i < 4; ++i) store(table(i), "bytes of table " + std::to_string(i));
  std::vector<QuarantineRecord> records;
  for (int i = 0; i < 4; ++i) records.push_back(record(table(i)));
  // The two faults hit different tables at different steps: the copy of table 1 cannot be
  // published, and the source of table 2 cannot be deleted. Tables 0 and 3 lie on either side, to
  // show that neither failure ends the batch.
  faults_->fail_publish_prefix = copy_of(table(1)).text();
  faults_->fail_delete_prefix = table(2).text();
  std::vector<QuarantineEntryReport> reports = move_objects_to_quarantine_batch(*faults_, records, 1 << 20);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].outcome, O::Moved);
  EXPECT_EQ(reports[1].outcome, O::ObjectPublicationFailed);
  EXPECT_EQ(reports[2].outcome, O::SourceDeleteFailed);
  EXPECT_TRUE(reports[2].observed_health.has_value());
  EXPECT_EQ(reports[3].outcome, O::Moved);
  EXPECT_FALSE(exists(table(0)));
  EXPECT_TRUE(exists(table(1)));
  EXPECT_FALSE(exists(copy_of(table(1))));
  EXPECT_TRUE(exists(table(2)));
  EXPECT_TRUE(exists(copy_of(table(2))));
  EXPECT_FALSE(exists(table(3)));
  // All four are listed, even the one without a copy, because the inventory is published before
  // any copy is made.
  EXPECT_EQ(inventory().inventory.entries.size(), 4u);

  faults_->fail_publish_prefix.clear();
  faults_->fail_delete_prefix.clear();
  // The two leftovers are different states, table 1 with no copy and table 2 with a copy and its
  // source. The single move finishes both.
  for (int i : {1, 2}) {
    EXPECT_EQ(move(table(i)).outcome, O::Resumed) << i;
    EXPECT_FALSE(exists(table(i)));
    EXPECT_EQ(read_file(root_ / (copy_of(table(i)).text() + ".object@")), "bytes of table " + std::to_string(i));
  }
}

class Purge : public Quarantine {
 protected:
  // The proof carries the token of the inventory as it is at this moment. It must be made after
  // the last move or purge, because each change to the inventory leaves an older proof behind.
  PurgeProof fresh() { return PurgeProof{branch(), {}, PurgeProofState::Fresh, inventory().inventory_token}; }
};

TEST_F(Purge, AFreshProofDeletesEverythingListed) {
  store(table(1), "1234");
  store(table(2), "123456");
  ASSERT_EQ(move(table(1)).outcome, O::Moved);
  ASSERT_EQ(move(table(2)).outcome, O::Moved);
  ASSERT_TRUE(backend_->delete_object(copy_of(table(2))).has_value());  // already gone: dropped too
  auto purged = purge_quarantine(*faults_, branch(), kQuarantineDb, kCodec, fresh());
  ASSERT_TRUE(purged.has_value());
  EXPECT_EQ(purged->state, PurgeState::Purged);
  EXPECT_EQ(purged->removed_objects.size(), 1u);
  EXPECT_EQ(purged->absent_objects.size(), 1u);
  // The sum is 4 + 6, so the listed size of the copy that was already gone is counted along with
  // the one deleted here.
  EXPECT_EQ(purged->bytes_reclaimed, 10u);
  EXPECT_FALSE(exists(copy_of(table(1))));
  EXPECT_TRUE(inventory().inventory.entries.empty());
  MaintenancePassReport report = purge_outcome_report(*purged);
  EXPECT_EQ(report.outcome, MaintenanceOutcome::Reclaimed);
  EXPECT_EQ(report.objects_affected, 3u);
  EXPECT_EQ(report.state_changes, 2u);

  // Nothing listed now: nothing to purge, and the inventory is not rewritten.
  auto again = purge_quarantine(*faults_, branch(), kQuarantineDb, kCodec, fresh());
  EXPECT_EQ(again->state, PurgeState::NothingToPurge);
  EXPECT_EQ(purge_outcome_report(*again).outcome, MaintenanceOutcome::Nothing);
}

TEST_F(Purge, NothingIsDeletedWithoutAFreshProofForThisInventory) {
  store(table(1), "1234");
  ASSERT_EQ(move(table(1)).outcome, O::Moved);
  // This proof is taken while only table 1 is listed. The next move adds table 2, which the proof
  // knows nothing about.
  const PurgeProof made_before = fresh();
  store(table(2), "5678");
  ASSERT_EQ(move(table(2)).outcome, O::Moved);  // the inventory advanced

  auto advanced = purge_quarantine(*faults_, branch(), kQuarantineDb, kCodec, made_before);
  // An outdated token gives a deferral inside a successful result, so the caller can make a new
  // proof and try again. A missing token, by contrast, is refused below as an invalid argument.
  EXPECT_EQ(advanced->state, PurgeState::DeferredInventoryAdvanced);
  EXPECT_EQ(purge_outcome_report(*advanced).outcome, MaintenanceOutcome::Deferred);

  PurgeProof no_token = fresh();
  no_token.inventory_token.reset();
  EXPECT_EQ(purge_quarantine(*faults_, branch(), kQuarantineDb, kCodec, no_token).error().get_if<LifecycleError::InvalidConfig>()->field.view(),
            "inventory_token");
  EXPECT_EQ(purge_quarantine(*faults_, branch(), DatabaseId{}, kCodec, fresh()).error().get_if<LifecycleError::InvalidConfig>()->field.view(),
            "database_id");
  // The token is current in each turn, so the deferral is due to the proof's state alone.
  for (PurgeProofState state : {PurgeProofState::Stale, PurgeProofState::ProofIncomplete, PurgeProofState::RecoveryBlocked}) {
    PurgeProof proof = fresh();
    proof.state = state;
    auto r = purge_quarantine(*faults_, branch(), kQuarantineDb, kCodec, proof);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(purge_outcome_report(*r).outcome, MaintenanceOutcome::Deferred);
  }
  EXPECT_TRUE(exists(copy_of(table(1))));
  EXPECT_TRUE(exists(copy_of(table(2))));
  EXPECT_EQ(inventory().inventory.entries.size(), 2u);
}

TEST_F(Purge, TheProofFollowsTheRecordedHealth) {
  // The two observations differ only in their branch. Debt at level 2 blocks a purge of its own
  // branch and leaves other branches free.
  RecoveryHealth mine = quarantine_debt_observation(branch(), "quarantine operation has health debt");
  RecoveryHealth other = quarantine_debt_observation(branch_of(9), "quarantine operation has health debt");
  // This is debt of another branch again, but at level 1, where it blocks the purge whatever
  // branch it names.
  RecoveryHealth level1 = other;
  level1.level = 1;
  RecoveryHealth failed;
  failed.kind = RecoveryHealth::Kind::Failed;
  EXPECT_EQ(purge_proof_state({}, branch()), PurgeProofState::Fresh);
  EXPECT_EQ(purge_proof_state(other, branch()), PurgeProofState::Fresh);
  EXPECT_EQ(purge_proof_state(mine, branch()), PurgeProofState::RecoveryBlocked);
  EXPECT_EQ(purge_proof_state(level1, branch()), PurgeProofState::RecoveryBlocked);
  EXPECT_EQ(purge_proof_state(failed, branch()), PurgeProofState::RecoveryBlocked);

  MaintenanceTaskRequest global{MaintenanceTaskKind::Purge, MaintenanceScope::global(), 3, true, true};
  EXPECT_NE(check_purge_request(global, {}, branch(), {}).error().message().find("purge task scope is invalid"),
            std::string::npos);
  // This request has the wrong kind and also the global scope refused above. Getting the message
  // about the kind shows that the kind is checked first.
  MaintenanceTaskRequest repair{MaintenanceTaskKind::Repair, MaintenanceScope::global(), 3, true, true};
  EXPECT_NE(check_purge_request(repair, {}, branch(), {}).error().message().find("purge request requires purge task"),
            std::string::npos);
}

TEST_F(Purge, UndeletedObjectsStayListedAsHealthDebt) {
  store(table(1), "1234");
  store(table(2), "5678");
  ASSERT_EQ(move(table(1)).outcome, O::Moved);
  ASSERT_EQ(move(table(2)).outcome, O::Moved);
  faults_->fail_delete_prefix = copy_of(table(1)).text();
  faults_->delete_not_durable = true;
  auto debt = purge_quarantine(*faults_, branch(), kQuarantineDb, kCodec, fresh());
  EXPECT_EQ(debt->state, PurgeState::HealthDebt);
  ASSERT_TRUE(debt->observed_health.has_value());
  EXPECT_EQ(debt->observed_health->level, 2);
  EXPECT_NE(debt->error->message().find("quarantine purge delete failed"), std::string::npos)
      << debt->error->message();
  // Table 2's copy was deleted and its entry dropped although the pass as a whole ended in debt.
  // Only the object that could not be deleted stays listed, for a later purge.
  ASSERT_EQ(inventory().inventory.entries.size(), 1u);
  EXPECT_EQ(inventory().inventory.entries[0].source_object, table(1));

  // A rewrite that fails after the deletes: the old inventory stays, and the
  // next purge drops what is gone.
  faults_->fail_delete_prefix.clear();
  faults_->fail_publish_prefix = "quarantine/";
  auto unpublished = purge_quarantine(*faults_, branch(), kQuarantineDb, kCodec, fresh());
  EXPECT_EQ(unpublished->state, PurgeState::HealthDebt);
  // The entry for table 1 is still there although its copy has been deleted by now. That is the
  // harmless direction: an entry without a copy can be dropped later, a copy without an entry is a
  // mismatch.
  EXPECT_EQ(inventory().inventory.entries.size(), 1u);
  faults_->fail_publish_prefix.clear();
  auto settled = purge_quarantine(*faults_, branch(), kQuarantineDb, kCodec, fresh());
  EXPECT_EQ(settled->state, PurgeState::Purged);
  // The copy counts as absent and not as removed, which confirms that the previous pass deleted it
  // before its rewrite failed.
  EXPECT_EQ(settled->absent_objects.size(), 1u);
  EXPECT_TRUE(inventory().inventory.entries.empty());
}

TEST_F(Quarantine, ReconciliationReportsWhatTheFamilyHolds) {
  // With no branch given, the reconciliation covers the whole quarantine family. Only the stray
  // name case depends on that, since its name belongs to no branch.
  auto reconcile = [&](std::optional<BranchId> b = std::nullopt) {
    auto r = reconcile_quarantine_inventory(*faults_, b, kQuarantineDb, kCodec);
    EXPECT_TRUE(r.has_value());
    return *r;
  };
  QuarantineReconciliation empty = reconcile();
  EXPECT_EQ(empty.branches_checked, 0u);
  EXPECT_FALSE(empty.observed_health.has_value());
  EXPECT_EQ(quarantine_reconcile_report(empty).outcome, MaintenanceOutcome::Nothing);

  store(table(1), "a");
  store(table(2), "b");
  ASSERT_EQ(move(table(1)).outcome, O::Moved);
  ASSERT_EQ(move(table(2)).outcome, O::Moved);
  QuarantineReconciliation consistent = reconcile();
  EXPECT_EQ(consistent.worst, QuarantineBranchVerdict::Consistent);
  EXPECT_EQ(consistent.matched_entries, 2u);
  EXPECT_FALSE(consistent.observed_health.has_value());

  struct Damage {
    const char* name;
    std::function<void()> apply;
    QuarantineBranchVerdict verdict;
  };
  // The rows must keep this order. Damage is not undone between rows and the worst verdict is
  // reported, so each row has to outrank the ones before it: the missing copy is reported even
  // though the unlisted one is still there.
  const Damage damages[] = {
      {"unlisted copy", [&] { store(*quarantine_object_name_for_branch(branch(), "object-extra"), "z"); },
       QuarantineBranchVerdict::UnlistedCopies},
      {"missing copy", [&] { ASSERT_TRUE(backend_->delete_object(copy_of(table(1))).has_value()); },
       QuarantineBranchVerdict::MissingCopies},
      {"stray name", [&] { store(*ObjectName::from_text("quarantine/not-a-branch/x"), "z"); },
       QuarantineBranchVerdict::MalformedNames},
      {"codec mismatch",
       [&] {
         // This replaces the stored inventory with an empty one under another codec, so loading it
         // as "identity" fails and the copies can no longer be compared with any listing.
         auto other = new_quarantine_inventory(kQuarantineDb, branch(), "zstd", {});
         ASSERT_TRUE(publish_quarantine_inventory(*backend_, *other).has_value());
       },
       QuarantineBranchVerdict::InventoryUnusable},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    d.apply();
    QuarantineReconciliation r = reconcile();
    EXPECT_EQ(r.worst, d.verdict);
    ASSERT_TRUE(r.observed_health.has_value());
    EXPECT_EQ(r.observed_health->kind, RecoveryHealth::Kind::Degraded);
    EXPECT_EQ(r.observed_health->level, 2) << "reconciliation never stops writes";
    MaintenancePassReport report = quarantine_reconcile_report(r);
    // Reconciliation changes nothing, so its outcome is Nothing even when it finds damage; the
    // debt is visible only through the deferral text and the observed health.
    EXPECT_EQ(report.outcome, MaintenanceOutcome::Nothing);
    EXPECT_EQ(report.deferral->view(), "quarantine reconciliation reported health debt");
  }
  EXPECT_EQ(reconcile().unattributed_names, 1u);
  // Only reports: nothing was removed or rewritten.
  EXPECT_TRUE(exists(copy_of(table(2))));

  // Without the ability to list names there is nothing to compare. The call still returns a value,
  // but its report says Failed, so this is not mistaken for an empty family.
  faults_->hidden = capability_bit(BackendCapability::ListPrefix);
  QuarantineReconciliation blind = reconcile();
  EXPECT_EQ(quarantine_reconcile_report(blind).outcome, MaintenanceOutcome::Failed);
  EXPECT_EQ(reconcile_quarantine_inventory(*faults_, std::nullopt, DatabaseId{}, kCodec).error().get_if<LifecycleError::InvalidConfig>()->field.view(),
            "database_id");
}

TEST(ReclaimState, ASweepWithNothingLeftClearsTheDueMark) {
  // The middle numbers go into the pass report; the last two fields are what the queue must hold
  // once that pass is recorded.
  struct Step {
    MaintenanceTaskKind kind;
    MaintenanceOutcome outcome;
    std::uint64_t bytes;
    std::uint64_t objects;
    std::uint64_t remaining;
    bool due_after;
    std::uint64_t backlog_after;
  };
  MaintenanceQueue queue(64);
  EXPECT_FALSE(queue.sweep_due());
  queue.note_reclaim_backlog(40);
  // The steps build on each other, starting from a backlog of 40. The first purge lowers it by 33
  // to 7; the second reports 9 against those 7 and stops at 0 instead of wrapping around.
  // Quarantine passes leave the backlog alone. Purges with nothing remaining keep the due mark,
  // and only the last quarantine pass, which found nothing and left nothing, clears it.
  const Step steps[] = {
      {MaintenanceTaskKind::Quarantine, MaintenanceOutcome::Reclaimed, 320, 32, 8, true, 40},
      {MaintenanceTaskKind::Purge, MaintenanceOutcome::Reclaimed, 320, 33, 0, true, 7},
      {MaintenanceTaskKind::Quarantine, MaintenanceOutcome::Deferred, 0, 0, 8, true, 7},
      {MaintenanceTaskKind::Purge, MaintenanceOutcome::Reclaimed, 80, 9, 0, true, 0},
      {MaintenanceTaskKind::Quarantine, MaintenanceOutcome::Nothing, 0, 0, 0, false, 0},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(n++);
    MaintenancePassReport r;
    r.kind = s.kind;
    r.outcome = s.outcome;
    r.bytes_reclaimed = s.bytes;
    // One number fills both state_changes and objects_affected, so these steps do not show which
    // of the two the backlog is reduced by.
    r.state_changes = s.objects;
    r.objects_affected = s.objects;
    r.remaining_objects = s.remaining;
    if (s.outcome == MaintenanceOutcome::Deferred) r.deferral_reason = DeferralReason::ReaderPinned;
    queue.record_reclaim_pass(r);
    EXPECT_EQ(queue.sweep_due(), s.due_after);
    EXPECT_EQ(queue.reclaim_backlog(), s.backlog_after);
  }
}

}  // namespace
}  // namespace velmor::storage
