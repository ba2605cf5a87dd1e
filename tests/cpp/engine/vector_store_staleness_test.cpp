// A collection's embedding store is kept between commands and used while no
// row of the collection can have changed. Each row of the table below lets a
// search build the store and a write bring it up to date, interleaved with
// kv, JSON and event commits that must leave it current, then changes the
// collection's rows by one path (more unrelated commits around it). After
// the change, whatever the store offers must be the rows as a scan reads
// them, a batch upsert must answer "created" and revisions as the rows
// decide, and a search must answer as one over a freshly built store. The
// collection's configuration, kept the same way, is checked alike.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/branch/branch_merge.h"
#include "engine/branch/branch_operations.h"
#include "engine/codec/vector_records.h"
#include "engine/data/event/event_service.h"
#include "engine/data/kv/kv_service.h"
#include "engine/data/vector/vector_artifact_store.h"
#include "engine/data/vector/vector_service.h"
#include "engine/space/product_spaces.h"
#include "json_test_support.h"
#include "vector_row_test_support.h"

namespace velmor::engine {
namespace {

using testing::jv;
using testing::ok;
using testing::path;

constexpr std::string_view kSpace = "vs";

using Row = testing::SeenVectorRow;
constexpr auto row_of = testing::seen_vector_row;

// A match as its key and score bits.
using Answer = std::vector<std::pair<std::string, std::uint32_t>>;

std::vector<float> embedding(std::size_t dimension, float seed) {
  std::vector<float> out(dimension);
  for (std::size_t i = 0; i < dimension; ++i) out[i] = seed + 0.25f * static_cast<float>(i) * (seed < 0 ? -1 : 1);
  return out;
}

class VectorStoreStaleness : public ::testing::Test {
 public:
  void SetUp() override { reset(); }

  void reset() {
    db_.reset();
    db_.emplace(testing::open_cache_database());
    create_collection("default", 3);
    seed("default");
  }

  Database& db() { return *db_; }
  VectorDataScope vectors(const std::string& branch) { return ok(db_->vector_scope(branch, std::string(kSpace))); }
  DataScope data(const std::string& branch, std::string_view space = kSpace) {
    return DataScope{branch, std::string(space), *db_, db_->control_plane()};
  }

  void create_collection(const std::string& branch, std::uint64_t dimension) {
    ok(create_vector_collection(vectors(branch), "c", VectorCollectionConfig{std::nullopt, dimension,
                                                                           VectorMetric::Cosine}));
  }
  std::size_t dimension(const std::string& branch) {
    auto info = ok(get_vector_collection(vectors(branch), "c"));
    EXPECT_TRUE(info.has_value());
    return info ? info->config.dimension : 0;
  }

  // Four rows, two metadata groups; the version of their commit is kept.
  void seed(const std::string& branch) {
    std::vector<VectorUpsertEntry> entries;
    const char* keys[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i) {
      entries.push_back({keys[i], embedding(3, 1.0f + static_cast<float>(i)),
                         jv(i % 2 == 0 ? R"({"g":"x"})" : R"({"g":"y"})")});
    }
    seeded_version = ok(upsert_vectors(vectors(branch), "c", std::move(entries))).commit->version;
  }

  // A kv put, a JSON document and an event, in the collection's space and
  // in another one.
  void unrelated_commits(const std::string& branch) {
    for (std::string_view space : {kSpace, std::string_view("other")}) {
      const DataScope at = data(branch, space);
      ok(kv_put(at, storage::view_of(std::string_view("k")), storage::bytes_of(std::to_string(++counter))));
      ok(json_set(at, "doc", path("$"), jv(R"({"n":)" + std::to_string(++counter) + "}")));
      ok(event_append(at, "tick", jv(R"({"n":)" + std::to_string(++counter) + "}")));
    }
  }

  // Whether the store is offered, and if so what it holds.
  std::optional<std::vector<Row>> offered(const std::string& branch) {
    std::vector<Row> rows;
    const bool visited = ok(visit_current_vectors(vectors(branch), "c", "", [&](const StoredVectorView& row) {
      rows.push_back(row_of(row.key, row.embedding, row.metadata.tree(), row.vector_revision, row.version,
                            row.timestamp));
      return true;
    }));
    if (!visited) return std::nullopt;
    return rows;
  }
  std::vector<Row> scanned(const std::string& branch) {
    std::vector<Row> rows;
    for (const VectorEntry& e : ok(scan_vectors(vectors(branch), "c", std::nullopt, std::nullopt))) {
      rows.push_back(row_of(e.key, e.embedding, e.metadata, e.vector_revision, e.version, e.timestamp));
    }
    return rows;
  }
  Answer search(const std::string& branch) {
    const auto query = embedding(dimension(branch), -0.5f);
    Answer out;
    for (const VectorMatch& m : ok(search_vectors(vectors(branch), "c", query, 100, std::nullopt,
                                                  AsOfPoint::latest())).matches) {
      out.emplace_back(m.key, std::bit_cast<std::uint32_t>(m.score));
    }
    return out;
  }

  // A search builds the store and a write brings it up to date; unrelated
  // commits leave it offered.
  void warm(const std::string& branch) {
    search(branch);
    ok(upsert_vectors(vectors(branch), "c", {{"w", embedding(dimension(branch), 9.0f), std::nullopt}}));
    unrelated_commits(branch);
    auto rows = offered(branch);
    ASSERT_TRUE(rows.has_value()) << "kv, JSON and event commits made the store stale";
    EXPECT_EQ(*rows, scanned(branch));
  }

  // The store, a write and a search answer as the rows decide.
  void expect_rows_decide(const std::string& branch) {
    if (auto rows = offered(branch)) {
      EXPECT_EQ(*rows, scanned(branch)) << "a stale store was offered";
    }

    // Keys the seed wrote, the warm write's, one a change may have written,
    // and one never written; what each had is read from the rows.
    const std::vector<std::string> keys = {"a", "b", "d", "w", "x1", "never"};
    const VectorDataScope scope = vectors(branch);
    const BranchRecord record = *db_->control_plane().find_active(branch);
    std::vector<VectorUpsertEntry> entries;
    std::vector<bool> created;
    std::vector<std::uint64_t> revisions;
    for (const std::string& key : keys) {
      created.push_back(!ok(get_vector(scope, "c", key, AsOfPoint::latest())).has_value());
      revisions.push_back(ok(latest_vector_revision(scope, record, "c", key)).value_or(0) + 1);
      entries.push_back({key, embedding(dimension(branch), -2.0f - static_cast<float>(entries.size())), std::nullopt});
    }
    const VectorBatchUpsertOutcome outcome = ok(upsert_vectors(scope, "c", std::move(entries)));
    EXPECT_EQ(outcome.created, created);
    EXPECT_EQ(outcome.revisions, revisions);

    unrelated_commits(branch);
    if (auto rows = offered(branch)) {
      EXPECT_EQ(*rows, scanned(branch)) << "the write left a wrong store";
    }
    const Answer kept = search(branch);
    db_->vector_artifacts().embedding_stores().clear();
    EXPECT_EQ(kept, search(branch));
  }

  std::optional<Database> db_;
  std::uint64_t seeded_version = 0;
  int counter = 0;
};

// A vector row committed through the commit entry point itself, not through
// the vector service.
std::expected<CommitPoint, EngineError> commit_vector_row(VectorStoreStaleness& t, const std::string& branch,
                                                          std::string_view key, bool put,
                                                          std::optional<std::uint64_t> generation = std::nullopt) {
  const BranchRecord record = *t.db().control_plane().find_active(branch);
  const StorageRowKey row{vector_row_key(kSpace, "c", key), record.storage_branch_id, EngineStorageSpace::VectorRows};
  std::vector<RowMutation> mutations;
  if (put) {
    mutations.push_back(
        RowMutation::put(row, ok(encode_stored_vector_record("c", key, 7, embedding(3, 4.5f), std::nullopt))));
  } else {
    mutations.push_back(RowMutation::del(row));
  }
  return commit_rows(t.db().storage(), RowCommitRequest{generation.value_or(record.generation), std::move(mutations),
                                                        record.storage_branch_id});
}

struct ChangePath {
  const char* name;
  // Runs before the store is warmed.
  std::function<void(VectorStoreStaleness&)> before;
  std::function<void(VectorStoreStaleness&)> change;
  std::string branch = "default";  // where the rows are then checked
};

TEST_F(VectorStoreStaleness, EveryChangeOfTheRowsReachesTheNextWriteAndSearch) {
  using T = VectorStoreStaleness;
  const auto merge = [](T& t) {
    ok(merge_branch(t.db().storage(), t.db().control_plane(), "side", "default", MergeStrategy::Strict));
  };
  const auto fork_side = [](T& t) { ok(fork_branch_current(t.db().storage(), t.db().control_plane(), "default", "side")); };
  const auto recreate = [](T& t, std::uint64_t dimension) {
    EXPECT_TRUE(ok(delete_vector_collection(t.vectors("default"), "c", true)));
    t.create_collection("default", dimension);
    ok(upsert_vectors(t.vectors("default"), "c", {{"b", embedding(dimension, 3.0f), std::nullopt}}));
  };
  const auto many = [](T& t) {
    for (int batch = 0; batch < 5; ++batch) {
      std::vector<VectorUpsertEntry> entries;
      for (int i = batch * 1000; i < std::min(4100, batch * 1000 + 1000); ++i) {
        entries.push_back({"n" + std::to_string(i), embedding(3, 0.5f + i), std::nullopt});
      }
      ok(upsert_vectors(t.vectors("default"), "c", std::move(entries)));
    }
  };
  const auto branch_b = [](T& t) {
    ok(create_branch(t.db().storage(), t.db().control_plane(), "b"));
    t.create_collection("b", 3);
    t.seed("b");
    t.warm("b");
  };

  const std::vector<ChangePath> paths = {
      {"upsert", {},
       [](T& t) {
         ok(upsert_vector(t.vectors("default"), "c", "x1", embedding(3, 6.0f), jv(R"({"g":"z"})")));
         ok(upsert_vector(t.vectors("default"), "c", "a", embedding(3, 7.0f), std::nullopt));
       }},
      {"batch upsert with a repeated key", {},
       [](T& t) {
         ok(upsert_vectors(t.vectors("default"), "c",
                           {{"x1", embedding(3, 6.0f), std::nullopt}, {"a", embedding(3, 7.0f), std::nullopt},
                            {"x1", embedding(3, 8.0f), std::nullopt}}));
       }},
      {"import batches", {},
       [](T& t) {
         std::vector<std::vector<VectorUpsertEntry>> batches(2);
         batches[0].push_back({"x1", embedding(3, 6.0f), std::nullopt});
         batches[1].push_back({"a", embedding(3, 7.0f), std::nullopt, R"({"g":"t"})"});
         auto written = upsert_vector_batches(t.vectors("default"), "c", batches, 2);
         EXPECT_TRUE(written.has_value()) << written.error().display();
       }},
      {"import batches stopped by a batch of another dimension", {},
       [](T& t) {
         std::vector<std::vector<VectorUpsertEntry>> batches(2);
         batches[0].push_back({"x1", embedding(3, 6.0f), std::nullopt});
         batches[1].push_back({"a", embedding(2, 7.0f), std::nullopt});
         EXPECT_FALSE(upsert_vector_batches(t.vectors("default"), "c", batches).has_value());
       }},
      {"delete one key", {}, [](T& t) { EXPECT_TRUE(ok(delete_vector(t.vectors("default"), "c", "a")).deleted); }},
      {"delete keys", {},
       [](T& t) { ok(delete_vectors(t.vectors("default"), "c", {"a", "w", "a", "never"})); }},
      {"delete by filter", {},
       [](T& t) {
         VectorMetadataFilter filter{{VectorFilterCondition{"g", std::string("x")}}};
         EXPECT_EQ(ok(delete_vectors_by_filter(t.vectors("default"), "c", filter)).deleted_count, 2u);
       }},
      {"delete all", {}, [](T& t) { ok(delete_all_vectors(t.vectors("default"), "c")); }},
      {"delete all over several commits", many, [](T& t) { ok(delete_all_vectors(t.vectors("default"), "c")); }},
      {"embedding update", {},
       [](T& t) { EXPECT_TRUE(ok(update_vector_embedding(t.vectors("default"), "c", "b", embedding(3, 5.0f))).updated); }},
      {"metadata update", {},
       [](T& t) {
         EXPECT_TRUE(ok(update_vector_metadata(t.vectors("default"), "c", "b", jv(R"({"g":"q"})").as_object())).updated);
       }},
      {"collection deleted with its vectors and created again", {}, [&](T& t) { recreate(t, 3); }},
      {"collection created again with another dimension", {}, [&](T& t) { recreate(t, 2); }},
      {"emptied collection created again with another dimension", {},
       [](T& t) {
         ok(delete_all_vectors(t.vectors("default"), "c"));
         EXPECT_TRUE(ok(delete_vector_collection(t.vectors("default"), "c", false)));
         t.create_collection("default", 2);
       }},
      {"vector row committed directly", {}, [](T& t) { ok(commit_vector_row(t, "default", "x1", true)); }},
      {"vector row deleted directly", {}, [](T& t) { ok(commit_vector_row(t, "default", "a", false)); }},
      {"refused commit of a vector row", {},
       [](T& t) { EXPECT_FALSE(commit_vector_row(t, "default", "x1", true, std::uint64_t{999}).has_value()); }},
      {"vector writes on a fork", fork_side,
       [](T& t) {
         ok(upsert_vector(t.vectors("side"), "c", "x1", embedding(3, 6.0f), std::nullopt));
         ok(delete_vector(t.vectors("side"), "c", "a"));
       }},
      {"merge of a branch that wrote vectors", fork_side,
       [&](T& t) {
         ok(upsert_vector(t.vectors("side"), "c", "x1", embedding(3, 6.0f), std::nullopt));
         ok(delete_vector(t.vectors("side"), "c", "b"));
         merge(t);
       }},
      {"fork", {}, fork_side, "side"},
      {"fork at the seed's version", {},
       [](T& t) {
         ok(fork_branch_at_version(t.db().storage(), t.db().control_plane(), "default", "side", t.seeded_version));
       },
       "side"},
      {"branch deleted and created again", branch_b,
       [](T& t) {
         ok(delete_branch(t.db().storage(), t.db().control_plane(), "b"));
         ok(create_branch(t.db().storage(), t.db().control_plane(), "b"));
         t.create_collection("b", 3);
         ok(upsert_vector(t.vectors("b"), "c", "d", embedding(3, 2.0f), std::nullopt));
       },
       "b"},
      {"branch deleted and forked again under its name", branch_b,
       [](T& t) {
         ok(delete_branch(t.db().storage(), t.db().control_plane(), "b"));
         ok(fork_branch_current(t.db().storage(), t.db().control_plane(), "default", "b"));
       },
       "b"},
      {"space deleted", {},
       [](T& t) {
         EXPECT_TRUE(ok(delete_space(t.db().storage(), t.db().control_plane(), "default", std::string(kSpace), true)).deleted);
         t.create_collection("default", 3);
       }},
  };

  for (const ChangePath& change : paths) {
    SCOPED_TRACE(change.name);
    reset();
    if (change.before) change.before(*this);
    warm("default");
    unrelated_commits("default");
    change.change(*this);
    unrelated_commits("default");
    expect_rows_decide(change.branch);
    if (change.branch != "default") expect_rows_decide("default");
  }
}

// The case the store is kept for: writes of other kinds between vector
// writes leave it current, so each write learns from memory which keys are
// live; its answers stay those the rows give.
TEST_F(VectorStoreStaleness, OtherCommitsBetweenUpsertsLeaveTheStoreCurrent) {
  warm("default");
  const BranchRecord record = *db().control_plane().find_active("default");
  for (int round = 0; round < 6; ++round) {
    const std::string key = round % 2 == 0 ? "a" : "n" + std::to_string(round);
    const bool was_live = ok(get_vector(vectors("default"), "c", key, AsOfPoint::latest())).has_value();
    const std::uint64_t revision = ok(latest_vector_revision(vectors("default"), record, "c", key)).value_or(0) + 1;
    const VectorUpsertOutcome outcome =
        ok(upsert_vector(vectors("default"), "c", key, embedding(3, 1.5f + round), std::nullopt));
    EXPECT_EQ(outcome.created, !was_live);
    EXPECT_EQ(outcome.vector_revision, revision);
    unrelated_commits("default");
    auto rows = offered("default");
    ASSERT_TRUE(rows.has_value()) << "round " << round;
    EXPECT_EQ(*rows, scanned("default"));
  }
  // A vector write on another branch moves the count of vector writes but
  // not this branch's head: the store stays current.
  ok(fork_branch_current(db().storage(), db().control_plane(), "default", "side"));
  ok(upsert_vector(vectors("default"), "c", "a", embedding(3, 2.5f), std::nullopt));
  ASSERT_TRUE(offered("default").has_value());
  ok(upsert_vector(vectors("side"), "c", "x1", embedding(3, 6.0f), std::nullopt));
  auto rows = offered("default");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, scanned("default"));
}

// A write checks its entries against the collection's configuration, which
// is kept between commands too: every change of the collection row reaches
// the next write and the next read of the embedding model.
TEST_F(VectorStoreStaleness, EveryChangeOfTheConfigurationReachesTheNextWrite) {
  using T = VectorStoreStaleness;
  // The configuration row written through the commit entry point itself.
  const auto commit_config = [](T& t, std::uint64_t dimension) {
    const BranchRecord record = *t.db().control_plane().find_active("default");
    std::vector<RowMutation> mutations;
    mutations.push_back(RowMutation::put(
        StorageRowKey{vector_collection_row_key(kSpace, "c"), record.storage_branch_id,
                      EngineStorageSpace::VectorCollectionRows},
        ok(encode_stored_collection_config("c", VectorCollectionConfig{std::nullopt, dimension, VectorMetric::Cosine}))));
    ok(commit_rows(t.db().storage(), RowCommitRequest{record.generation, std::move(mutations), record.storage_branch_id}));
  };
  struct ConfigChange {
    const char* name;
    std::function<void(T&)> change;
    std::optional<std::size_t> dimension;  // none: the collection is gone
    std::optional<std::string> model;
  };
  const std::vector<ConfigChange> changes = {
      {"embedding model set", [](T& t) { ok(set_collection_embedding_model(t.vectors("default"), "c", "m1")); }, 3,
       "m1"},
      {"collection deleted", [](T& t) { EXPECT_TRUE(ok(delete_vector_collection(t.vectors("default"), "c", true))); },
       std::nullopt, std::nullopt},
      {"collection created again with another dimension",
       [](T& t) {
         EXPECT_TRUE(ok(delete_vector_collection(t.vectors("default"), "c", true)));
         t.create_collection("default", 2);
       },
       2, std::nullopt},
      {"configuration row committed directly", [&](T& t) { commit_config(t, 4); }, 4, std::nullopt},
      {"merge of a branch that set the embedding model",
       [](T& t) {
         ok(fork_branch_current(t.db().storage(), t.db().control_plane(), "default", "side"));
         ok(set_collection_embedding_model(t.vectors("side"), "c", "m2"));
         ok(merge_branch(t.db().storage(), t.db().control_plane(), "side", "default", MergeStrategy::Strict));
       },
       3, "m2"},
  };
  for (const ConfigChange& change : changes) {
    SCOPED_TRACE(change.name);
    reset();
    warm("default");
    change.change(*this);
    unrelated_commits("default");
    auto model = require_collection_embedding_model(vectors("default"), "c", AsOfPoint::latest());
    EXPECT_EQ(model ? std::optional<std::string>(*model) : std::nullopt, change.model);
    auto written = upsert_vector(vectors("default"), "c", "x1", embedding(change.dimension.value_or(3), 1.0f),
                                 std::nullopt);
    if (!change.dimension) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().code(), "not_found.engine.vector_collection");
      continue;
    }
    EXPECT_TRUE(written.has_value()) << written.error().display();
    // One length short of the configuration is refused.
    auto refused = upsert_vector(vectors("default"), "c", "x2", embedding(*change.dimension - 1, 1.0f), std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "invalid_argument.engine.vector_dimension");
  }
}

}  // namespace
}  // namespace velmor::engine
