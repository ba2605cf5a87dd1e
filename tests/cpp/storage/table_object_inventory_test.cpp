// Judging an inventory of table objects: how each listed object is
// classified and why, when the proof is incomplete and everything is held,
// what the inventory fingerprint depends on, and the epochs it is built over.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "forwarding_backend.h"
#include "runtime_fixture.h"
#include "storage/backend/memory_backend.h"
#include "storage/names/object_layout.h"
#include "storage/reclaim/table_object_inventory.h"
#include "storage/reclaim/table_reachability.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// Builds one small two-branch inventory by hand and passes changed copies of it to
// classify_table_objects, so a different gate, disposition or fingerprint can be traced to the one
// change made. Each call of sample_inventory assembles a new value, so the tests share no state
// beyond the two branch ids. Later tests leave the classifier for the functions around it: those
// that derive the epochs, the constructor that validates an inventory, and the listing that reads
// object sizes from a backend.
const BranchId kMain = branch_of(0x10);
const BranchId kFork = branch_of(0x20);

// The level is fixed at 0, and the result is dereferenced at once, so `table` has to be a name
// that table_data_object_name accepts.
std::string data_name(const BranchId& branch, const std::string& table) {
  return table_data_object_name(branch.to_string(), 0, table)->text();
}

// Takes the names by value so that each string can be moved into its entry.
TableManifestLevel level_of(std::vector<std::string> objects) {
  TableManifestLevel level;
  for (std::string& object : objects) {
    TableManifestEntry e;
    // The identity is copied before the next line moves the string away; in the other order it
    // would be taken from a moved-from string.
    e.table_identity = object;
    e.table_object = std::move(object);
    level.tables.push_back(std::move(e));
  }
  return level;
}

// main owns s and a; the fork owns f and inherits s from main.
TableObjectInventory sample_inventory() {
  TableObjectInventory inv;
  TableManifest main;
  main.branch_id = kMain;
  main.manifest_sequence = 4;
  // "s" comes before "a" here and in the listing, so the name order expected of the result cannot
  // come from the input order.
  main.levels = {level_of({data_name(kMain, "s"), data_name(kMain, "a")})};
  TableManifest fork;
  fork.branch_id = kFork;
  fork.manifest_sequence = 9;
  fork.levels = {level_of({data_name(kFork, "f")})};
  TableManifestInheritedLayer layer;
  layer.source_branch_id = kMain;
  // An inherited layer refers to the source branch's object by that branch's own name, so the same
  // name stands in both manifests and is judged Shared.
  layer.levels = {level_of({data_name(kMain, "s")})};
  fork.inherited_layers = {layer};
  inv.branch_manifests = {main, fork};
  // Later tests index into this list: entry 0 ("s") has its size changed and entry 2 (the fork's
  // "f") is erased. The sizes run from 10 to 18 without a repeat, so a wrong listed_bytes total
  // points to the object wrongly counted or left out.
  inv.listed_objects = {
      {data_name(kMain, "s"), 10},     {data_name(kMain, "a"), 11},    {data_name(kFork, "f"), 12},
      {data_name(kMain, "gone"), 13},  {data_name(kMain, "moving"), 14}, {data_name(kMain, "theirs"), 15},
      {data_name(kMain, "written"), 16}, {"tables/" + kMain.to_string() + "/manifest", 17},
      {"tables/stray-file", 18},
  };
  inv.quarantine_names = {data_name(kMain, "moving")};
  inv.foreign_quarantine_names = {data_name(kMain, "theirs")};
  // "written" is in no manifest, so the pin alone keeps it reachable; "a" is also owned by main,
  // which shows that a pin does not turn Owned into Shared.
  inv.pinned_names = {data_name(kMain, "written"), data_name(kMain, "a")};
  // The remaining id bytes are zero, which lets the fingerprint test change the id by setting byte
  // 15 to 1.
  inv.inventory_id = {1, 2, 3};
  // In order: manifest, table inventory, quarantine inventory, recovery health. They are set by
  // hand and not derived; manifest_epoch over these two manifests would give 9, not 4.
  inv.epochs = InventoryEpochs{4, 5, 6, 7};
  return inv;
}

// The pointer leads into r.objects, so it is good only while `r` lives and is not changed; null
// means that no object has the name.
const ClassifiedTableObject* find(const TableReachability& r, const std::string& name) {
  for (const auto& o : r.objects) {
    if (o.object_name == name) return &o;
  }
  return nullptr;
}

TEST(TableObjectInventory, EachListedObjectHasItsDispositionAndReason) {
  const TableObjectInventory inv = sample_inventory();
  const TableReachability r = classify_table_objects(inv);
  // Asserted first, because under any other gate every object is Held and each case below would
  // fail for that one reason.
  ASSERT_EQ(r.gate, ReachabilityGate::Complete);
  EXPECT_TRUE(r.complete);
  struct Case {
    std::string name;
    ObjectDisposition disposition;
    DispositionReason reason;
  };
  // Eight cases for nine listed objects, since main's manifest object is the one left out.
  // "moving" and "theirs" are both quarantined and unreferenced, yet only the pass's own
  // quarantine leaves an object Unreachable; a foreign one makes it Held.
  const std::vector<Case> cases = {
      {data_name(kMain, "a"), ObjectDisposition::Reachable, DispositionReason::Owned},  // pinned keeps its state
      {data_name(kMain, "s"), ObjectDisposition::Reachable, DispositionReason::Shared},  // owned and inherited
      {data_name(kFork, "f"), ObjectDisposition::Reachable, DispositionReason::Owned},
      {data_name(kMain, "written"), ObjectDisposition::Reachable, DispositionReason::Shared},  // pinned only
      {data_name(kMain, "gone"), ObjectDisposition::Unreachable, DispositionReason::Unreferenced},
      {data_name(kMain, "moving"), ObjectDisposition::Unreachable, DispositionReason::Quarantined},
      {data_name(kMain, "theirs"), ObjectDisposition::Held, DispositionReason::ForeignQuarantine},
      {"tables/stray-file", ObjectDisposition::Foreign, DispositionReason::NotTableObject},
  };
  for (const Case& c : cases) {
    const ClassifiedTableObject* o = find(r, c.name);
    ASSERT_NE(o, nullptr) << c.name;
    EXPECT_EQ(o->classification, c.disposition) << c.name;
    EXPECT_EQ(o->reason, c.reason) << c.name;
  }
  // Branch table manifests are not classified; objects come in name order.
  EXPECT_EQ(r.objects.size(), cases.size());
  // Each case was found above and the counts match, so the order is checked over exactly these
  // objects.
  EXPECT_TRUE(std::is_sorted(r.objects.begin(), r.objects.end(),
                             [](const auto& x, const auto& y) { return *x.object_name < *y.object_name; }));
  // The sizes add up to 109: the stray file's 18 bytes count although it is Foreign, while the
  // manifest's 17 do not.
  EXPECT_EQ(r.listed_bytes, 10u + 11 + 12 + 13 + 14 + 15 + 16 + 18);

  // One proof per unreachable object, carrying what it was judged against.
  ASSERT_EQ(r.proofs.size(), 2u);
  // Proofs come in name order too, "gone" before "moving". "theirs" is Held, not Unreachable, and
  // so has none.
  EXPECT_EQ(r.proofs[0].object_name, data_name(kMain, "gone"));
  EXPECT_EQ(r.proofs[1].object_name, data_name(kMain, "moving"));
  for (const ReachabilityProof& p : r.proofs) {
    EXPECT_EQ(p.inventory_id, inv.inventory_id);
    EXPECT_EQ(p.epochs, inv.epochs);
    EXPECT_EQ(p.fingerprint, r.fingerprint);
  }
}

TEST(TableObjectInventory, AnIncompleteProofHoldsEveryObject) {
  struct Case {
    const char* name;
    std::function<void(TableObjectInventory&)> change;
    ReachabilityGate gate;
  };
  // Each change is applied to a new sample, so the cases do not build on one another. Erasing
  // entry 2 removes the fork's "f" from the listing while the fork's manifest still refers to it.
  const std::vector<Case> cases = {
      {"pinned name not listed", [](auto& i) { i.pinned_names.push_back(data_name(kMain, "unwritten")); },
       ReachabilityGate::TableReachability},
      {"manifest name not listed", [](auto& i) { i.listed_objects.erase(i.listed_objects.begin() + 2); },
       ReachabilityGate::TableReachability},
      {"a live state unseen", [](auto& i) { i.flags[0] = 0; }, ReachabilityGate::TableReachability},
      {"single target", [](auto& i) { i.scope = InventoryScope::Target; }, ReachabilityGate::RecoveryHealth},
      {"targets, selector 1", [](auto& i) {
         i.scope = InventoryScope::Targets;
         i.scope_selector = 1;
       }, ReachabilityGate::RecoveryHealth},
      {"targets, selector 2 without the fourth flag", [](auto& i) {
         // Differs from the next case only in the cleared fourth flag: with selector 2 that flag
         // alone decides between RecoveryHealth and Complete.
         i.scope = InventoryScope::Targets;
         i.scope_selector = 2;
         i.flags[3] = 0;
       }, ReachabilityGate::RecoveryHealth},
      {"targets, selector 2", [](auto& i) {
         i.scope = InventoryScope::Targets;
         i.scope_selector = 2;
       }, ReachabilityGate::Complete},
  };
  for (const Case& c : cases) {
    TableObjectInventory inv = sample_inventory();
    c.change(inv);
    const TableReachability r = classify_table_objects(inv);
    EXPECT_EQ(r.gate, c.gate) << c.name;
    // The narrowed scope that passes the gate yields the same two proofs as the unchanged sample,
    // and the checks for held objects below do not apply to it.
    if (c.gate == ReachabilityGate::Complete) {
      EXPECT_EQ(r.proofs.size(), 2u) << c.name;
      continue;
    }
    EXPECT_FALSE(r.complete) << c.name;
    EXPECT_TRUE(r.proofs.empty()) << c.name;
    // Must stop the test on failure, because the next check dereferences the missing fact.
    ASSERT_TRUE(r.missing_fact) << c.name;
    EXPECT_EQ(r.missing_fact->view(),
              c.gate == ReachabilityGate::RecoveryHealth ? "recovery_health" : "table_reachability")
        << c.name;
    // The reason given to the held objects follows the gate: the single-target case expects
    // RecoveryHealthMissing, the unlisted pinned name ReachabilityIncomplete.
    const DispositionReason held = c.gate == ReachabilityGate::RecoveryHealth
                                       ? DispositionReason::RecoveryHealthMissing
                                       : DispositionReason::ReachabilityIncomplete;
    // No kind of object is exempt: one that a complete proof calls Reachable or Foreign must be
    // Held here as well.
    for (const auto& o : r.objects) {
      EXPECT_EQ(o.classification, ObjectDisposition::Held) << c.name << *o.object_name;
      EXPECT_EQ(o.reason, held) << c.name;
    }
  }
}

TEST(TableObjectInventory, FingerprintCoversTheDecisionInputsInAnyOrder) {
  const auto fingerprint = [](const TableObjectInventory& inv) { return classify_table_objects(inv).fingerprint; };
  const auto base = fingerprint(sample_inventory());

  TableObjectInventory shuffled = sample_inventory();
  std::reverse(shuffled.listed_objects.begin(), shuffled.listed_objects.end());
  std::reverse(shuffled.branch_manifests.begin(), shuffled.branch_manifests.end());
  // The extra name goes to the front here and to the back in `unshuffled`, giving the same two
  // names in opposite orders. The sample has only one foreign name, which could not show that
  // order is ignored, and adding a second is why the comparison is not with `base`.
  shuffled.foreign_quarantine_names.insert(shuffled.foreign_quarantine_names.begin(), data_name(kFork, "z"));
  TableObjectInventory unshuffled = sample_inventory();
  unshuffled.foreign_quarantine_names.push_back(data_name(kFork, "z"));
  EXPECT_EQ(fingerprint(shuffled), fingerprint(unshuffled));

  // Outside the fingerprint: the pass's own quarantine names and the fourth flag.
  TableObjectInventory own = sample_inventory();
  own.quarantine_names.push_back(data_name(kMain, "gone"));
  // This flag can still decide the gate, as the selector 2 cases of the test above show, so equal
  // fingerprints do not by themselves mean equal gates.
  own.flags[3] = 0;
  EXPECT_EQ(fingerprint(own), base);

  // Each entry must move the fingerprint away from `base`. Clearing the fork's inherited layers
  // leaves the set of referenced names as it was, since main still owns "s", but turns "s" from
  // Shared to Owned; pinning "gone" adds a name to that set.
  const std::vector<std::pair<const char*, std::function<void(TableObjectInventory&)>>> changes = {
      {"inventory id", [](auto& i) { i.inventory_id[15] = 1; }},
      {"manifest epoch", [](auto& i) { i.epochs.manifest += 1; }},
      {"table inventory epoch", [](auto& i) { i.epochs.table_inventory += 1; }},
      {"quarantine epoch", [](auto& i) { i.epochs.quarantine_inventory += 1; }},
      {"recovery health epoch", [](auto& i) { i.epochs.recovery_health += 1; }},
      {"a flag", [](auto& i) { i.flags[1] = 2; }},
      {"scope", [](auto& i) { i.scope = InventoryScope::Targets; }},
      {"selector", [](auto& i) {
         i.scope = InventoryScope::Targets;
         i.scope_selector = 2;
       }},
      {"a target", [](auto& i) {
         i.scope = InventoryScope::Targets;
         i.targets.push_back(InventoryTarget{bytes_of("t"), std::nullopt, 3});
       }},
      {"a referenced name's state", [](auto& i) { i.branch_manifests[1].inherited_layers.clear(); }},
      {"a referenced name", [](auto& i) { i.pinned_names.push_back(data_name(kMain, "gone")); }},
      {"a listed size", [](auto& i) { i.listed_objects[0].size_bytes += 1; }},
      {"a listed name", [](auto& i) { i.listed_objects.push_back({data_name(kFork, "new"), 1}); }},
      {"a foreign quarantine name", [](auto& i) { i.foreign_quarantine_names.clear(); }},
  };
  for (const auto& [name, change] : changes) {
    TableObjectInventory inv = sample_inventory();
    change(inv);
    EXPECT_NE(fingerprint(inv), base) << name;
  }
  // The target's kind and id enter too.
  TableObjectInventory kind3 = sample_inventory();
  kind3.scope = InventoryScope::Target;
  kind3.targets = {InventoryTarget{bytes_of("t"), std::nullopt, 3}};
  TableObjectInventory kind4 = kind3;
  kind4.targets[0].kind = 4;
  TableObjectInventory with_id = kind3;
  // An id that is present must differ from no id at all, even when its sixteen bytes are zero.
  with_id.targets[0].id = std::array<std::uint8_t, 16>{};
  EXPECT_NE(fingerprint(kind3), fingerprint(kind4));
  EXPECT_NE(fingerprint(kind3), fingerprint(with_id));
}

TEST(TableObjectInventory, EpochsOfAnEmptyDatabaseAndOfTheHealth) {
  // The first eight bytes of SHA-256("inventory" + eight zero bytes) and of
  // SHA-256("quarantine" + eight zero bytes).
  EXPECT_EQ(table_inventory_epoch({}), 0x59c920b37538af2cull);
  EXPECT_EQ(quarantine_inventory_epoch(0), 0x7006ac7f152714afull);
  // Without any manifest the epoch is 1 and not 0, because new_table_object_inventory refuses a
  // zero epoch.
  EXPECT_EQ(manifest_epoch({}), 1u);
  // The sample's manifest sequences are 4 and 9; the result is the larger one, not their sum or
  // the first.
  EXPECT_EQ(manifest_epoch(sample_inventory().branch_manifests), 9u);

  const std::vector<ListedTableObject> listed = {{"tables/b", 2}, {"tables/a", 1}};
  // The same two entries in the opposite order give the same epoch, while the next line changes
  // only the size of "tables/a", from 1 to 2, and must give another.
  EXPECT_EQ(table_inventory_epoch(listed), table_inventory_epoch({listed[1], listed[0]}));
  EXPECT_NE(table_inventory_epoch(listed), table_inventory_epoch({{"tables/b", 2}, {"tables/a", 2}}));
  EXPECT_NE(quarantine_inventory_epoch(1), quarantine_inventory_epoch(0));

  const RecoveryFault fault{StaticText("x"), {}, 0, 9};
  // Each of the three states gets its own nonzero value, so a change of health shows in the epoch
  // and none of them is refused as zero.
  EXPECT_EQ(recovery_health_epoch(RecoveryHealth::healthy()), 1u);
  EXPECT_EQ(recovery_health_epoch(RecoveryHealth::failed(fault)), 2u);
  EXPECT_EQ(recovery_health_epoch(RecoveryHealth::degraded(2, {fault, fault})), 3u);
}

TEST(TableObjectInventory, AnEmptyInventoryIsCompleteAndClassifiesNothing) {
  // With nothing referenced, no name can be missing from the listing, so an empty listing does not
  // by itself make the proof incomplete.
  TableObjectInventory inv;
  const TableReachability r = classify_table_objects(inv);
  EXPECT_EQ(r.gate, ReachabilityGate::Complete);
  EXPECT_TRUE(r.objects.empty());
  EXPECT_TRUE(r.proofs.empty());
}

// The inventory a pass judges names the state it was taken over: an epoch
// of 0 names nothing and is refused by its field, in a fixed order; a name
// listed twice would let one object carry two judgments.
TEST(TableObjectInventory, NewInventoryRefusesAZeroEpochAndARepeatedName) {
  const std::vector<ListedTableObject> listed = {{data_name(kMain, "a"), 10}, {data_name(kMain, "b"), 11}};
  // Gives "field: reason" for a configuration error and the whole message for any other kind, so
  // an unexpected error shows its own text in the failed comparison.
  auto field_of = [](const LifecycleError& e) {
    const auto* config = e.get_if<LifecycleError::InvalidConfig>();
    return config ? std::string(config->field.view()) + ": " + std::string(config->reason.view()) : e.message();
  };
  struct Case {
    InventoryEpochs epochs;
    std::string refusal;
  };
  // The zeros give way from the left, which pins the order of the checks: {1, 0, 0, 0} has three
  // zero fields, but only table_inventory_epoch is named.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0}, "manifest_epoch: must be nonzero"},
      {{1, 0, 0, 0}, "table_inventory_epoch: must be nonzero"},
      {{1, 1, 0, 0}, "quarantine_inventory_epoch: must be nonzero"},
      {{1, 1, 1, 0}, "recovery_health_epoch: must be nonzero"},
  };
  for (const Case& c : cases) {
    auto refused = new_table_object_inventory(DatabaseId{}, c.epochs, listed, order_listed_objects(listed));
    ASSERT_FALSE(refused.has_value()) << c.refusal;
    EXPECT_EQ(field_of(refused.error()), c.refusal);
  }

  std::vector<ListedTableObject> repeated = listed;
  // The repeated name has size 99 where the first has 10, so the name alone makes a duplicate. The
  // order passed in is empty, so the repeat must be found without the caller's help.
  repeated.push_back({data_name(kMain, "a"), 99});
  auto duplicate = new_table_object_inventory(DatabaseId{}, InventoryEpochs{}, repeated, ListedOrder{});
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(field_of(duplicate.error()), "table_object_inventory: duplicate table object inventory entry");
  EXPECT_EQ(duplicate.error().message(),
            "invalid lifecycle config table_object_inventory: duplicate table object inventory entry");

  const InventoryEpochs epochs{3, 5, 7, 2};
  auto built = new_table_object_inventory(DatabaseId{}, epochs, listed, ListedOrder{});
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_EQ(built->epochs, epochs);
  EXPECT_EQ(built->listed_objects, listed);
  ASSERT_TRUE(built->listed_order.has_value());
  // An empty ListedOrder was passed in, yet the built inventory holds one entry per listed object:
  // the order is worked out when the caller has none.
  EXPECT_EQ(built->listed_order->by_name.size(), listed.size());
  EXPECT_EQ(built->flags, (std::array<std::uint8_t, 4>{1, 1, 1, 1}));
  // Pins and quarantine names are not arguments of the constructor; they start empty, and a caller
  // that has some must add them before classifying.
  EXPECT_TRUE(built->pinned_names.empty() && built->quarantine_names.empty());
}

// A listed table object whose size cannot be read ends the listing with the
// table object service's refusal, naming the object; one that went away since
// the listing is passed over.
TEST(TableObjectInventory, AnUnreadableObjectSizeNamesTheObject) {
  // Fails object_metadata for one name and forwards everything else, so the object still appears
  // in the listing and only the reading of its size goes wrong.
  class MetadataFaultBackend final : public ForwardingBackend {
   public:
    MetadataFaultBackend(BackendHandle inner, std::string failing, BackendErrorKind kind)
        : ForwardingBackend(std::move(inner)), failing_(std::move(failing)), kind_(kind) {}
    std::expected<BackendMetadata, BackendError> object_metadata(const ObjectName& n) const override {
      if (n.text() == failing_) return std::unexpected(BackendError(kind_, "metadata unavailable"));
      return ForwardingBackend::object_metadata(n);
    }

   private:
    std::string failing_;
    BackendErrorKind kind_;
  };
  BackendHandle memory = new_memory_backend();
  const std::string kept = data_name(kMain, "a");
  const std::string faulty = data_name(kMain, "b");
  for (const std::string& n : {kept, faulty}) {
    ASSERT_TRUE(memory->write_object(ObjectName::from_trusted(n), bytes_of("object")));
  }

  // Both fault backends wrap the same memory store, so the two listings see the same objects and
  // differ only in the kind of error.
  MetadataFaultBackend failing(memory, faulty, BackendErrorKind::Unavailable);
  auto refused = read_stored_table_family(failing, kMain, DatabaseId{}, "velmor");
  ASSERT_FALSE(refused.has_value());
  // The outer error carries the general reason and code; the object's name is found only in its
  // source, which is checked below.
  const auto* lower = refused.error().get_if<LifecycleError::LowerLayer>();
  ASSERT_NE(lower, nullptr) << refused.error().message();
  EXPECT_EQ(lower->reason.view(), "table object service failed");
  EXPECT_EQ(refused.error().code(), "failed_precondition.lifecycle.service");
  ASSERT_NE(refused.error().source(), nullptr);
  const std::string source = refused.error().source()->message();
  const std::string expected = "failed to read immutable table object metadata " + faulty + ": ";
  // Only the text up to the colon is compared, so the wording that follows it is left open.
  EXPECT_EQ(source.substr(0, expected.size()), expected);

  // NotFound for the same object is no failure: the listing succeeds with the one object whose
  // size could be read.
  MetadataFaultBackend vanished(memory, faulty, BackendErrorKind::NotFound);
  auto listed = read_stored_table_family(vanished, kMain, DatabaseId{}, "velmor");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->listed_objects.size(), 1u);
  EXPECT_EQ(listed->listed_objects[0].name, kept);
}

}  // namespace
}  // namespace velmor::storage
