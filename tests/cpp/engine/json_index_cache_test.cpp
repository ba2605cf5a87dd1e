// The index definitions JSON writes maintain are kept between commands. Each
// row of the table below first lets a write load them (so the kept list is
// the one before the change), then changes the definitions by one path, then
// writes through every JSON writer and reads the index rows: a write must
// maintain exactly the indexes the branch and space hold after the change.
// On both runtimes; a reopen only on the durable one.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/branch/branch_merge.h"
#include "engine/branch/branch_operations.h"
#include "engine/space/product_spaces.h"
#include "json_test_support.h"

namespace velmor::engine {
namespace {

using testing::jv;
using testing::ok;
using testing::path;
using Entries = std::vector<std::string>;

enum class Runtime { Cache, Durable };

class JsonIndexCache : public ::testing::TestWithParam<Runtime> {
 public:
  void SetUp() override {
    if (GetParam() == Runtime::Durable) {
      static std::atomic<int> counter{0};
      dir_ = std::filesystem::temp_directory_path() /
             ("velmor-json-index-cache-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
    }
    open();
  }
  void TearDown() override {
    if (db_ && db_->is_open()) (void)db_->close();
    db_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  void open() {
    auto opened = GetParam() == Runtime::Durable
                      ? Database::open_durable((dir_ / "db").string(), Durability::Standard, std::nullopt)
                      : Database::open_cache(std::nullopt, std::nullopt);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db_.emplace(std::move(*opened));
  }
  void reopen() {
    ok(db_->close());
    db_.reset();
    open();
  }

  Database& db() { return *db_; }
  DataScope scope(const std::string& branch, const std::string& space) {
    return DataScope{branch, space, *db_, db_->control_plane()};
  }
  void set(const std::string& branch, const std::string& space, std::string_view id, std::string_view value) {
    ok(json_set(scope(branch, space), id, path("$"), jv(value)));
  }
  void create_index(const std::string& branch, const std::string& space) {
    ok(json_create_index(scope(branch, space), "t", path("t"), JsonIndexType::Tag));
  }

  // One document through each writer, each with the tag value "P".
  void write_probes(const std::string& branch, const std::string& space) {
    const DataScope at = scope(branch, space);
    ok(json_set(at, "p1", path("$"), jv(R"({"t":"P"})")));
    std::vector<JsonBatchSetEntry> sets;
    sets.push_back({"p2", path("t"), jv(R"("P")")});
    ok(apply_json_batch_set(at, std::move(sets)));
    std::vector<JsonDocumentPut> puts;
    puts.push_back({"p3", jv(R"({"t":"P"})")});
    ok(put_json_documents(at, std::move(puts)));
    std::vector<JsonDocumentTextPut> texts;
    texts.push_back({"p4", R"({"t":"P"})"});
    ok(put_json_document_texts(at, std::move(texts)));
    // A delete takes its document's entry with it.
    ok(json_set(at, "p5", path("$"), jv(R"({"t":"P"})")));
    const std::string gone[] = {"p5"};
    ok(delete_json_documents(at, gone));
  }

 protected:

  // Every live entry of index "t" as "<value>|<id>", in key order.
  Entries entries(const std::string& branch, const std::string& space) {
    const BranchRecord* record = db_->control_plane().find_active(branch);
    if (record == nullptr) {
      ADD_FAILURE() << "no active branch " << branch;
      return {};
    }
    const storage::Bytes prefix = json_index_entries_prefix(space, "t");
    auto rows = ok(scan_prefix_rows(db_->storage(), record->storage_branch_id, EngineStorageSpace::JsonIndexRows,
                                    prefix, AsOfPoint::latest(), std::nullopt, std::nullopt));
    Entries out;
    for (const EngineRow& row : rows) {
      if (row.is_tombstone) continue;
      std::string tail(row.key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), row.key.end());
      const std::size_t end = tail.find('\xFF');
      out.push_back(tail.substr(0, end) + "|" + tail.substr(end + 1));
    }
    return out;
  }

  std::filesystem::path dir_;
  std::optional<Database> db_;
};

const Entries kProbes{"p|p1", "p|p2", "p|p3", "p|p4"};

Entries with_probes(Entries extra) {
  Entries all = kProbes;
  all.insert(all.end(), extra.begin(), extra.end());
  std::sort(all.begin(), all.end());
  return all;
}

struct ChangePath {
  const char* name;
  // Runs before the definitions are loaded.
  std::function<void(JsonIndexCache&)> before;
  // The change; the branch and space the probes then go to.
  std::function<void(JsonIndexCache&)> change;
  std::string branch;
  std::string space;
  Entries expected;  // the entries of index "t" there afterwards
  bool durable_only = false;
};

// The write that loads the definitions as they stand before the change.
void warm(JsonIndexCache& t, const std::string& branch, const std::string& space);

TEST_P(JsonIndexCache, EveryChangeOfTheDefinitionsReachesTheNextWrite) {
  // Rows of the definitions written straight through the commit entry point,
  // not through the index service: the cache must not depend on the caller.
  const auto commit_definition = [](JsonIndexCache& t, bool put, std::optional<std::uint64_t> generation) {
    const BranchRecord record = *t.db().control_plane().find_active("default");
    StoredIndexDefinition definition{"t", "s", path("t"), JsonIndexType::Tag, 0, 0};
    const StorageRowKey row = json_index_definition_row("s", record.storage_branch_id, "t");
    std::vector<RowMutation> mutations;
    mutations.push_back(put ? RowMutation::put(row, ok(encode_stored_index_definition(definition)))
                            : RowMutation::del(row));
    return commit_rows(t.db().storage(),
                       RowCommitRequest{generation.value_or(record.generation), std::move(mutations),
                                        record.storage_branch_id});
  };

  const std::vector<ChangePath> paths = {
      {"index create", {}, [](JsonIndexCache& t) { t.create_index("default", "s"); }, "default", "s",
       with_probes({"w|warm"})},
      {"index drop", [](JsonIndexCache& t) { t.create_index("default", "s"); },
       [](JsonIndexCache& t) { EXPECT_TRUE(ok(json_drop_index(t.scope("default", "s"), "t"))); }, "default", "s",
       {}},
      {"definition row committed directly", {},
       [&](JsonIndexCache& t) { ok(commit_definition(t, true, std::nullopt)); }, "default", "s",
       kProbes},
      {"definition row deleted directly", [](JsonIndexCache& t) { t.create_index("default", "s"); },
       [&](JsonIndexCache& t) { ok(commit_definition(t, false, std::nullopt)); }, "default", "s",
       {"w|warm"}},
      {"refused commit of a definition row", {},
       [&](JsonIndexCache& t) {
         auto refused = commit_definition(t, true, std::uint64_t{999});
         EXPECT_FALSE(refused.has_value());
       },
       "default", "s", {}},
      {"merge from a branch that created an index",
       [](JsonIndexCache& t) {
         ok(fork_branch_current(t.db().storage(), t.db().control_plane(), "default", "side"));
         t.create_index("side", "s");
       },
       [](JsonIndexCache& t) {
         ok(merge_branch(t.db().storage(), t.db().control_plane(), "side", "default", MergeStrategy::Strict));
       },
       // Merges carry documents, not the index rows derived from them: the
       // target still has no index.
       "default", "s", {}},
      {"merge from a branch that dropped the index",
       [](JsonIndexCache& t) {
         t.create_index("default", "s");
         ok(fork_branch_current(t.db().storage(), t.db().control_plane(), "default", "side"));
         EXPECT_TRUE(ok(json_drop_index(t.scope("side", "s"), "t")));
       },
       [](JsonIndexCache& t) {
         ok(merge_branch(t.db().storage(), t.db().control_plane(), "side", "default", MergeStrategy::Strict));
       },
       // Nor does a merge drop the target's index.
       "default", "s", with_probes({"w|warm"})},
      {"fork of a branch with an index", [](JsonIndexCache& t) { t.create_index("default", "s"); },
       [](JsonIndexCache& t) {
         ok(fork_branch_current(t.db().storage(), t.db().control_plane(), "default", "child"));
       },
       "child", "s", with_probes({"w|warm"})},
      {"fork at a version before the index",
       [](JsonIndexCache& t) {
         t.set("default", "s", "old", R"({"t":"O"})");
         t.create_index("default", "s");
       },
       [](JsonIndexCache& t) {
         const std::uint64_t before_index =
             ok(json_history(t.scope("default", "s"), "old"))->front().version;
         ok(fork_branch_at_version(t.db().storage(), t.db().control_plane(), "default", "child", before_index));
       },
       "child", "s", {}},
      {"branch deleted and created again",
       [](JsonIndexCache& t) {
         ok(create_branch(t.db().storage(), t.db().control_plane(), "b"));
         t.create_index("b", "s");
         warm(t, "b", "s");
       },
       [](JsonIndexCache& t) {
         ok(delete_branch(t.db().storage(), t.db().control_plane(), "b"));
         ok(create_branch(t.db().storage(), t.db().control_plane(), "b"));
       },
       "b", "s", {}},
      {"branch deleted and forked again under its name",
       [](JsonIndexCache& t) {
         ok(create_branch(t.db().storage(), t.db().control_plane(), "b"));
         warm(t, "b", "s");
         t.create_index("default", "s");
       },
       [](JsonIndexCache& t) {
         ok(delete_branch(t.db().storage(), t.db().control_plane(), "b"));
         ok(fork_branch_current(t.db().storage(), t.db().control_plane(), "default", "b"));
       },
       "b", "s", with_probes({"w|warm"})},
      {"space deleted", [](JsonIndexCache& t) { t.create_index("default", "s"); },
       [](JsonIndexCache& t) {
         EXPECT_TRUE(ok(delete_space(t.db().storage(), t.db().control_plane(), "default", "s", true)).deleted);
       },
       "default", "s", {}},
      {"reopen", [](JsonIndexCache& t) { t.create_index("default", "s"); },
       [](JsonIndexCache& t) { t.reopen(); }, "default", "s", with_probes({"w|warm"}), true},
  };

  for (const ChangePath& change : paths) {
    if (change.durable_only && GetParam() != Runtime::Durable) continue;
    SCOPED_TRACE(change.name);
    // A new database for each path.
    TearDown();
    SetUp();
    if (change.before) change.before(*this);
    warm(*this, "default", "s");
    change.change(*this);
    // The listing reads the rows themselves: it holds the index exactly when
    // the writes must maintain it.
    const bool indexed = std::ranges::find(change.expected, "p|p1") != change.expected.end();
    EXPECT_EQ(ok(json_list_indexes(scope(change.branch, change.space))).size(), indexed ? 1u : 0u);
    write_probes(change.branch, change.space);
    EXPECT_EQ(entries(change.branch, change.space), change.expected);
  }
}

void warm(JsonIndexCache& t, const std::string& branch, const std::string& space) {
  t.set(branch, space, "warm", R"({"t":"W"})");
}

// Kept lists are named by branch and space: writes that alternate between a
// space with an index and places without one each maintain their own.
TEST_P(JsonIndexCache, KeptListsAreNamedByBranchAndSpace) {
  ok(fork_branch_current(db().storage(), db().control_plane(), "default", "side"));
  create_index("default", "s");
  for (int round = 0; round < 2; ++round) {
    for (const auto& [branch, space] : std::vector<std::pair<std::string, std::string>>{
             {"default", "s"}, {"default", "other"}, {"side", "s"}}) {
      set(branch, space, "d" + std::to_string(round), R"({"t":"X"})");
    }
  }
  EXPECT_EQ(entries("default", "s"), (Entries{"x|d0", "x|d1"}));
  EXPECT_TRUE(entries("default", "other").empty());
  EXPECT_TRUE(entries("side", "s").empty());
}

INSTANTIATE_TEST_SUITE_P(Runtimes, JsonIndexCache, ::testing::Values(Runtime::Cache, Runtime::Durable),
                         [](const ::testing::TestParamInfo<Runtime>& info) {
                           return info.param == Runtime::Cache ? std::string("Cache") : std::string("Durable");
                         });

}  // namespace
}  // namespace velmor::engine
