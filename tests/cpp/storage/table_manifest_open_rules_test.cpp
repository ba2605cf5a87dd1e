// The rules every table manifest installed at open must pass: its inherited
// layers (own branch, repeated sources, nearest-first fork versions,
// unavailable layers) and unique table identities over levels and layers.
// A manifest that breaks one is refused by name before anything is installed.

#include <gtest/gtest.h>

#include "runtime_fixture.h"
#include "storage/flush/table_manifest_recovery.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

constexpr InheritedLayerStatus kActive = InheritedLayerStatus::Active;

// With no identities the layer has no levels at all. Otherwise they all land in a single level,
// one entry each, with every other entry field left at its default, so a repeated identity in the
// argument is a duplicate within one level.
TableManifestInheritedLayer layer(const BranchId& source, std::uint64_t fork,
                                  InheritedLayerStatus status = kActive,
                                  std::vector<std::string> identities = {}) {
  TableManifestInheritedLayer l;
  l.source_branch_id = source;
  l.inherited_fork_version = fork;
  l.inherited_layer_status = status;
  if (!identities.empty()) {
    TableManifestLevel level;
    for (std::string& id : identities) {
      TableManifestEntry e;
      e.table_identity = std::move(id);
      level.tables.push_back(std::move(e));
    }
    l.levels.push_back(std::move(level));
  }
  return l;
}

// Rule refusals arrive as one of two error alternatives, and both carry the rule's text in
// `reason`. Any other error falls back to its full message, so an unexpected kind shows up as a
// readable mismatch in the comparison.
std::string reason_of(const BranchRuntimeError& e) {
  if (const auto* i = e.get_if<BranchRuntimeError::InvalidInheritedLayer>()) return std::string(i->reason.view());
  if (const auto* s = e.get_if<BranchRuntimeError::InvalidBranchState>()) return std::string(s->reason.view());
  return e.message();
}

TEST(TableManifestOpenRules, InheritedLayersAndIdentities) {
  const BranchId self = branch_of(0x10);
  const BranchId p = branch_of(0x20);
  const BranchId q = branch_of(0x30);
  struct Case {
    const char* name;
    std::vector<TableManifestInheritedLayer> layers;
    // Empty when the layer list must be accepted, otherwise the exact reason text.
    std::optional<std::string> refusal;
  };
  // Each refused list breaks one rule only, so the text identifies the check that fired. The
  // repeated source uses forks 9 then 5, which is valid order, and the farther-first pair uses
  // distinct sources. Forks 7 and 7 pass while 5 then 9 does not: versions may stay equal or fall
  // along the list, but never rise.
  const std::vector<Case> cases = {
      {"no layers", {}, std::nullopt},
      {"nearest first", {layer(p, 9), layer(q, 5)}, std::nullopt},
      {"equal fork versions", {layer(p, 7), layer(q, 7)}, std::nullopt},
      {"own branch, only layer", {layer(self, 4)}, "table manifest inherited layer source branch must differ from branch"},
      {"repeated source", {layer(p, 9), layer(p, 5)}, "table manifest inherited source branches must be unique"},
      {"farther layer first", {layer(p, 5), layer(q, 9)},
       "table manifest inherited layers must be nearest-first by fork version"},
      {"unavailable layer", {layer(p, 5, InheritedLayerStatus::Unavailable)},
       "table manifest recovery cannot install unavailable inherited layers"},
  };
  for (const Case& c : cases) {
    auto checked = validate_manifest_inherited_layers(self, c.layers);
    // Must be an ASSERT: it leaves the test before `error()` is read from a result that holds no
    // error.
    ASSERT_EQ(checked.has_value(), !c.refusal) << c.name;
    if (c.refusal) {
      EXPECT_EQ(reason_of(checked.error()), *c.refusal) << c.name;
    }
  }

  TableManifestLevel own;
  TableManifestEntry t;
  t.table_identity = "flush-a";
  own.tables.push_back(t);
  const std::vector<TableManifestLevel> levels = {own};
  // The same shape as the first refused list below except for the identity, which shows that a
  // layer beside an owned level is fine in itself.
  EXPECT_TRUE(check_unique_table_identities(levels, {layer(p, 5, kActive, {"flush-b"})}).has_value());
  // Three places a duplicate can hide: between an owned level and a layer, twice inside one layer,
  // and across two layers. In the last two the owned "flush-a" is not involved, so layers have to
  // be compared with each other as well as with the levels.
  for (const auto& layers : {std::vector{layer(p, 5, kActive, {"flush-a"})}, std::vector{layer(p, 5, kActive, {"x", "x"})},
                             std::vector{layer(p, 5, kActive, {"x"}), layer(q, 4, kActive, {"x"})}}) {
    auto dup = check_unique_table_identities(levels, layers);
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(reason_of(dup.error()), "table manifest recovery must not contain duplicate table identities");
  }
}

// The rules run at install: a manifest whose layer inherits from its own
// branch is refused with that text under the install failure, and the
// branch state is left as it was.
TEST(TableManifestOpenRules, InstallRefusesABadLayerListByName) {
  const BranchId self = branch_of(0x10);
  BranchState state = new_branch_state(self, BranchRuntimeConfig{});
  TableManifest manifest;
  manifest.branch_id = self;
  // The source branch is the only rule this manifest breaks: it has one layer, no levels and no
  // table identities.
  manifest.inherited_layers = {layer(self, 4)};
  TableManifestCatalog catalog;
  auto restored = restore_branch_tables_from_manifest(state, manifest, TableReaderServices{}, catalog);
  ASSERT_FALSE(restored.has_value());
  const auto* failed = restored.error().get_if<LifecycleError::TableManifestBranchInstallFailed>();
  ASSERT_NE(failed, nullptr) << restored.error().message();
  ASSERT_TRUE(failed->source);
  // The outer error only says that the install failed; the rule's text sits in its source. A
  // substring search is used so that wording around the reason does not matter.
  EXPECT_NE(failed->source->message().find("table manifest inherited layer source branch must differ from branch"),
            std::string::npos)
      << failed->source->message();
  EXPECT_TRUE(branch_table_state_is_empty(state));
}

// The install takes a restored state only for its own branch and within
// the branch's configured limits, checked in that order before anything is
// built; a refused install leaves the state as it was.
TEST(TableManifestOpenRules, InstallChecksTheBranchAndTheLimitsFirst) {
  const BranchId self = branch_of(0x10);
  BranchRuntimeConfig config;
  config.max_level_count = 2;
  config.max_inherited_layers = 1;
  // Only the branch and the two counts are set. The levels and layers are default-constructed and
  // hold no tables.
  auto restored = [&](const BranchId& branch, std::size_t levels, std::size_t layers) {
    RestoredTableState r;
    r.branch_id = branch;
    r.levels.resize(levels);
    r.inherited_layers.resize(layers);
    return r;
  };
  struct Case {
    const char* name;
    RestoredTableState state;
    std::optional<std::string> refusal;
    // True when the refusal must be the inherited-layer alternative of the error, which the loop
    // checks apart from the text. Only the layer-count case sets it.
    bool layer_refusal = false;
  };
  std::vector<Case> cases;
  cases.push_back({"other branch", restored(branch_of(0x11), 1, 0),
                   "table manifest recovery branch id must match branch state"});
  // Breaks the branch rule and the layer limit (2 over 1) at once; getting the branch text back is
  // what pins the order of the checks.
  cases.push_back({"other branch, too many layers too", restored(branch_of(0x11), 1, 2),
                   "table manifest recovery branch id must match branch state"});
  cases.push_back({"too many levels", restored(self, 3, 0),
                   "table manifest recovery level count exceeds branch runtime configuration"});
  // Two levels sit exactly at the level limit, which is inclusive, so only the layer count can be
  // refused here. Three levels in the case above are one too many.
  cases.push_back({"too many layers", restored(self, 2, 2),
                   "table manifest recovery inherited layer count exceeds branch runtime configuration", true});
  cases.push_back({"within the limits", restored(self, 2, 0), std::nullopt});
  // Not const because each case's state is moved into the install, so a case can be used only
  // once.
  for (Case& c : cases) {
    // A new state per case keeps one install from affecting the next.
    BranchState state = new_branch_state(self, config);
    auto installed = recover_branch_from_table_manifest(state, std::move(c.state));
    ASSERT_EQ(installed.has_value(), !c.refusal) << c.name;
    if (c.refusal) {
      EXPECT_EQ(reason_of(installed.error()), *c.refusal) << c.name;
      EXPECT_EQ(installed.error().is<BranchRuntimeError::InvalidInheritedLayer>(), c.layer_refusal) << c.name;
    } else {
      EXPECT_EQ(installed->branch_id, self);
      EXPECT_EQ(installed->owned_table_count, 0u);
      EXPECT_EQ(installed->inherited_layer_count, 0u);
    }
    EXPECT_EQ(state.branch_id, self) << c.name;
    // Holds for the accepted case too, since the two levels it installs contain no tables.
    EXPECT_TRUE(branch_table_state_is_empty(state)) << c.name;
  }
}

}  // namespace
}  // namespace velmor::storage
