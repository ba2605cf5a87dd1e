// Indexed vector search through a real database: index files and manifests
// written by the test writer, flat and HNSW modes, the active delta,
// manifest states that fall back to exact search, the fork copy of manifests
// and as-of searches over index rows. A cache database takes its files from
// the store's images; a durable one from engine-artifacts/vector/.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "branch_test_support.h"
#include "engine/branch/branch_operations.h"
#include "engine/data/vector/vector_artifact_store.h"
#include "engine/data/vector/vector_service.h"
#include "engine/persistence/control_keys.h"
#include "vector_index_test_support.h"

namespace velmor::engine {
namespace {

// Where the database under test keeps its data. Each test in the suite runs once per value.
enum class Target { Cache, Durable };

constexpr std::string_view kSearchCollection = "docs";
constexpr std::size_t kDimension = 4;

// Seeding by index makes the vector a pure function of i, so a test can recompute the embedding of
// a row from its key without storing it.
std::vector<float> embedding_of(std::size_t i) {
  std::mt19937 random(static_cast<unsigned>(i) * 7919u + 1u);
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  std::vector<float> v(kDimension);
  for (float& x : v) x = component(random);
  return v;
}

// The offset keeps keys at equal width for the row counts used here, so their text order is also
// their numeric order. Row 12 is "k1012"; dropping the first letter and subtracting 1000 gives 12
// back.
std::string key_of(std::size_t i) { return "k" + std::to_string(1000 + i); }

// The database under test and what the tests read of it.
class TestDatabase {
 public:
  // Valid only between SetUp and TearDown; the optional is empty outside that span and is
  // dereferenced without a check.
  Database& db() { return *db_; }
  EngineStorage& storage() { return db_->storage(); }
  // Dereferences the lookup directly, so the branch must exist. It returns a copy taken at the
  // time of the call.
  BranchRecord record(std::string_view name) { return *db_->control_plane().find_record(name); }
  std::optional<Database> db_;
};

class IndexedSearch : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    if (GetParam() == Target::Durable) {
      // Process id and fixture address keep test processes that run at the same time out of each
      // other's directories. A leftover from an earlier process with the same values is removed
      // before the database opens.
      directory_ = std::filesystem::temp_directory_path() /
                   ("velmor-indexed-search-" + std::to_string(::getpid()) + "-" +
                    std::to_string(reinterpret_cast<std::uintptr_t>(this)));
      std::filesystem::remove_all(directory_);
      auto opened = Database::open_durable(directory_.string(), Durability::Standard, std::nullopt);
      ASSERT_TRUE(opened) << opened.error().display();
      env_.db_.emplace(std::move(*opened));
    } else {
      auto opened = Database::open_cache(std::nullopt, std::nullopt);
      ASSERT_TRUE(opened) << opened.error().display();
      env_.db_.emplace(std::move(*opened));
    }
    // Has to precede identity() and manifest(), which read the version of this collection.
    // Dimension and metric match what identity() writes into the index files.
    ASSERT_OK(create_vector_collection(scope(), kSearchCollection,
                                       VectorCollectionConfig{std::nullopt, kDimension, VectorMetric::Euclidean}));
  }

  void TearDown() override {
    // SetUp may have stopped before a database was opened, so its presence is tested first. The
    // result of closing is ignored, as the data is thrown away anyway.
    if (env_.db_ && env_.db_->is_open()) (void)env_.db_->close();
    // Destroys the database before its directory is deleted, so that nothing still holds files in
    // there. For a cache database the path is empty and the deletion is skipped.
    env_.db_.reset();
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  // An index file where the database looks for it: an image of a cache
  // database's store, a file under a durable database's directory.
  void put_file(VectorIndexKind kind, const std::string& artifact_id, const storage::Bytes& file) {
    // Writing again under the same id replaces the earlier bytes, in the store as well as on disk;
    // the cache test below depends on that.
    if (GetParam() == Target::Cache) {
      if (kind == VectorIndexKind::Flat) {
        store().put_flat_image(artifact_id, file);
      } else {
        store().put_hnsw_image(artifact_id, file);
      }
      return;
    }
    const auto folder = directory_ / "engine-artifacts" / "vector" / (kind == VectorIndexKind::Flat ? "flat" : "hnsw");
    std::filesystem::create_directories(folder);
    // The object name is derived by the same function from the store's header, not from the raw
    // artifact id. The stream flushes and closes when the function returns, before any search can
    // look for the file.
    std::ofstream out(folder / vector_artifact_object_name(artifact_id), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }

  VectorDataScope scope(std::string branch = "default") { return *env_.db().vector_scope(std::move(branch), "default"); }
  VectorArtifactStore& store() { return env_.db().vector_artifacts(); }

  // Writes the half-open range [from, to) in one call, replacing rows that already have these
  // keys. The metadata fields n and even are what the filter tests match on.
  void upsert(std::size_t from, std::size_t to, std::string branch = "default") {
    std::vector<VectorUpsertEntry> entries;
    for (std::size_t i = from; i < to; ++i) {
      json::Object meta{{"n", json::Value(static_cast<std::uint64_t>(i))},
                        {"even", json::Value(i % 2 == 0)}};
      entries.push_back(VectorUpsertEntry{key_of(i), embedding_of(i), json::Value(std::move(meta))});
    }
    ASSERT_OK(upsert_vectors(scope(std::move(branch)), kSearchCollection, std::move(entries)));
  }

  // The rows as the database itself reports them, without any index. They are both the content of
  // the index files and the reference that indexed answers are compared with.
  std::vector<VectorEntry> rows(std::string branch = "default") {
    auto scanned = scan_vectors(scope(std::move(branch)), kSearchCollection, std::nullopt, std::nullopt);
    EXPECT_TRUE(scanned.has_value());
    return scanned ? *scanned : std::vector<VectorEntry>{};
  }

  // These values have to agree with what a search derives from the manifest and the collection.
  // The collection version here is the same value that manifest() stores as collection_generation,
  // and both branch ids are those of the default branch.
  VectorArtifactIdentity identity(std::string artifact_id) {
    const BranchRecord rec = env_.record("default");
    auto info = get_vector_collection(scope(), kSearchCollection);
    return VectorArtifactIdentity{std::move(artifact_id), rec.storage_branch_id, "default", std::string(kSearchCollection),
                                  (*info)->version, "src-" + std::string(kSearchCollection), rec.storage_branch_id,
                                  rec.generation, kDimension, VectorMetric::Euclidean};
  }

  // A flat file over the rows as they stand, its image in the store, and its ref.
  StoredArtifactRef build_flat(std::string artifact_id = "flat-1", bool future = false) {
    // With future set, the extra rows go into the file and its row count, while the covered
    // version is still computed from the real rows.
    const std::vector<VectorEntry> current = future ? with_future_rows(rows()) : rows();
    const VectorArtifactIdentity id = identity(artifact_id);
    const storage::Bytes file = testing::write_flat_index_file(id, current);
    put_file(VectorIndexKind::Flat, id.artifact_id, file);
    return testing::ref_for_file(id, VectorIndexKind::Flat, file, current.size(), covered(rows()));
  }

  // Rows from beyond any commit yet made, lying on the query: an index that
  // holds them must never answer them for an earlier point.
  std::vector<VectorEntry> with_future_rows(std::vector<VectorEntry> current) {
    // An embedding equal to the query gets the top score of 1, so if these rows leaked into an
    // answer they would take its first three places and could not go unnoticed.
    for (int i = 0; i < 3; ++i) {
      current.push_back(VectorEntry{"future-" + std::to_string(i), std::vector<float>(query_.begin(), query_.end()),
                                    std::nullopt, 1, 1u << 30, std::uint64_t{1} << 60});
    }
    return current;
  }

  // The HNSW counterpart of build_flat, with the same split between the rows in the file and the
  // rows that set the covered version. The graph settings are fixed, so repeated runs use the same
  // ones.
  StoredArtifactRef build_hnsw(std::string artifact_id = "hnsw-1", bool future = false) {
    const std::vector<VectorEntry> current = future ? with_future_rows(rows()) : rows();
    const VectorArtifactIdentity id = identity(artifact_id);
    const storage::Bytes file = testing::write_hnsw_index_file(id, HnswArtifactConfig{7, 8, 64, 16}, current);
    put_file(VectorIndexKind::Hnsw, id.artifact_id, file);
    return testing::ref_for_file(id, VectorIndexKind::Hnsw, file, current.size(), covered(rows()));
  }

  // Highest version among the rows, or 0 when there are none.
  static std::uint64_t covered(const std::vector<VectorEntry>& rows) {
    std::uint64_t version = 0;
    for (const VectorEntry& r : rows) version = std::max(version, r.version);
    return version;
  }

  // Reads branch and collection generations as they are now, which makes the manifest loadable; a
  // test that wants a stale one alters a single field afterwards. Generation 4 and delta count 2
  // are fixed markers to be found again in the diagnostics and are not counted from the rows.
  StoredManifestBody manifest(std::vector<StoredArtifactRef> refs) {
    const BranchRecord rec = env_.record("default");
    StoredManifestBody body;
    body.manifest_generation = 4;
    body.branch_id = rec.storage_branch_id;
    body.branch_generation = rec.generation;
    body.space = "default";
    body.collection = std::string(kSearchCollection);
    body.collection_generation = (*get_vector_collection(scope(), kSearchCollection))->version;
    body.artifact_refs = std::move(refs);
    body.active_delta_count = 2;
    return body;
  }

  // Stores the bytes unchecked, so that a test can plant a manifest that does not decode. The key
  // is the same on each call, so the latest value wins, and the write is a commit of its own on
  // the default branch.
  void put_manifest_value(storage::Bytes value) {
    const BranchRecord rec = env_.record("default");
    std::vector<RowMutation> puts;
    puts.push_back(RowMutation::put(StorageRowKey{vector_index_manifest_key("default", kSearchCollection),
                                                  rec.storage_branch_id, EngineStorageSpace::BranchControlRows},
                                    std::move(value)));
    auto committed = commit_rows(env_.storage(), RowCommitRequest{rec.generation, std::move(puts), rec.storage_branch_id});
    ASSERT_TRUE(committed) << committed.error().display();
  }
  void put_manifest(const StoredManifestBody& body) { put_manifest_value(*encode_vector_index_manifest(body)); }

  VectorSearchResult search(std::span<const float> query, std::uint64_t k,
                            std::optional<VectorMetadataFilter> filter = std::nullopt,
                            AsOfPoint at = AsOfPoint::latest(), const VectorSearchPolicy& policy = {},
                            std::string branch = "default") {
    auto result = search_vectors_with_policy(scope(std::move(branch)), kSearchCollection, query, k, filter, at, policy);
    // A failed search is recorded and turned into an empty result. A test that expects an error
    // has to call the search function itself.
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
    return result ? std::move(*result) : VectorSearchResult{};
  }

  // The best k of `candidates` by exact score, as key list.
  static std::vector<std::string> exact_keys(const std::vector<VectorEntry>& candidates, std::span<const float> query,
                                             std::size_t k, const std::optional<VectorMetadataFilter>& filter = {}) {
    // Scores by brute force, independent of manifests and index files. It uses the engine's own
    // scoring and tie-breaking functions, so rows with equal scores come out in the same order as
    // in a search.
    std::vector<std::pair<float, std::string>> scored;
    for (const VectorEntry& e : candidates) {
      // Filtered before ranking, so k counts matching rows and not rows looked at.
      if (filter && !metadata_filter_matches(*filter, e.metadata)) continue;
      scored.emplace_back(*vector_score(query, e.embedding, VectorMetric::Euclidean), e.key);
    }
    std::sort(scored.begin(), scored.end(),
              [](const auto& a, const auto& b) { return match_precedes(a.first, a.second, b.first, b.second); });
    std::vector<std::string> keys;
    // Holds fewer than k keys when fewer candidates are left.
    for (std::size_t i = 0; i < std::min(k, scored.size()); ++i) keys.push_back(scored[i].second);
    return keys;
  }

  static std::vector<std::string> keys(const VectorSearchResult& result) {
    std::vector<std::string> out;
    for (const VectorMatch& m : result.matches) out.push_back(m.key);
    return out;
  }

  TestDatabase env_;
  std::filesystem::path directory_;
  // Has kDimension components and lies within the range of the random embeddings, so it has near
  // and far neighbours.
  const std::vector<float> query_ = {0.1f, -0.2f, 0.3f, 0.05f};
};

TEST_P(IndexedSearch, FlatIndexAnswersAndIsServedFromTheCacheAfterwards) {
  // Large enough to be searched through the index; 63 rows, as used further down, are not.
  upsert(0, 70);
  const StoredArtifactRef ref = build_flat();
  put_manifest(manifest({ref}));

  VectorSearchResult first = search(query_, 5);
  const VectorSearchDiagnostics& d = first.diagnostics;
  EXPECT_EQ(d.manifest_status, "loaded");
  EXPECT_EQ(d.manifest_generation, 4u);
  EXPECT_EQ(d.manifest_ref_count, 1u);
  // Owned because the ref's source branch is the branch being searched. The fork test shows the
  // inherited case.
  EXPECT_EQ(d.manifest_owned_ref_count, 1u);
  EXPECT_EQ(d.active_delta_count, 2u);
  EXPECT_EQ(d.resolved_index_kind_summary, "flat");
  EXPECT_TRUE(d.last_query_used_index);
  EXPECT_EQ(d.flat_source_count, 1u);
  // Counts the delta as one searched source. It is unrelated to the 2 above, which repeats the
  // number stored in the manifest.
  EXPECT_EQ(d.active_delta_source_count, 1u);
  EXPECT_EQ(d.indexed_vector_count, 70u);
  EXPECT_EQ(d.derived_bytes, ref.derived_bytes);
  // The flat search reports the 64-bit maximum here, not a limit derived from k = 5.
  EXPECT_EQ(d.source_candidate_limit, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(d.last_query_fallback_reason);
  ASSERT_EQ(d.artifact_sources.size(), 1u);
  EXPECT_EQ(d.artifact_sources[0].status, "loaded");
  EXPECT_TRUE(d.artifact_sources[0].searched);
  EXPECT_EQ(keys(first), exact_keys(rows(), query_, 5));
  // Scores are exact, the metadata comes along.
  EXPECT_EQ(first.matches[0].score, *vector_score(query_, embedding_of(std::stoul(first.matches[0].key.substr(1)) - 1000),
                                                  VectorMetric::Euclidean));
  ASSERT_TRUE(first.matches[0].metadata);

  // The second search finds the index in the cache: the image is no longer read.
  put_file(VectorIndexKind::Flat, ref.artifact_id, storage::Bytes(3, 0));
  VectorSearchResult second = search(query_, 5);
  // These two checks carry the proof. Had the three zero bytes been read, the search would have
  // fallen back to exact scoring and still returned the same keys.
  EXPECT_EQ(second.diagnostics.artifact_sources[0].status, "loaded");
  EXPECT_EQ(second.diagnostics.resolved_index_kind_summary, "flat");
  EXPECT_EQ(keys(second), keys(first));
}

TEST_P(IndexedSearch, RowsWrittenAfterTheBuildAnswerFromTheActiveDelta) {
  upsert(0, 70);
  const StoredArtifactRef ref = build_flat();
  put_manifest(manifest({ref}));
  // Also loads the index, so the search after the changes works with an index that knows nothing
  // of them.
  const std::vector<std::string> before = keys(search(query_, 3));
  ASSERT_EQ(before.size(), 3u);

  // The best row moves far away; the second is deleted; a new row lands on the query.
  ASSERT_OK(upsert_vector(scope(), kSearchCollection, before[0], {9, 9, 9, 9}, std::nullopt));
  // The index file still holds this row and the old place of the moved one. Both must be hidden by
  // newer state, or they would take the top places again.
  ASSERT_OK(delete_vector(scope(), kSearchCollection, before[1]));
  ASSERT_OK(upsert_vector(scope(), kSearchCollection, "new", std::vector<float>(query_.begin(), query_.end()), std::nullopt));

  VectorSearchResult after = search(query_, 3);
  EXPECT_EQ(after.diagnostics.resolved_index_kind_summary, "flat");
  EXPECT_TRUE(after.diagnostics.last_query_used_index);
  EXPECT_EQ(after.diagnostics.active_delta_source_count, 1u);
  // The reference is scanned anew, after the three changes.
  EXPECT_EQ(keys(after), exact_keys(rows(), query_, 3));
  EXPECT_EQ(after.matches[0].key, "new");
  // Distance zero gives a Euclidean score of exactly 1, so no rounding tolerance is needed.
  EXPECT_EQ(after.matches[0].score, 1.0f);
  for (const VectorMatch& m : after.matches) {
    EXPECT_NE(m.key, before[0]);
    EXPECT_NE(m.key, before[1]);
  }
  // The whole collection in one answer: the moved row comes back with its new score.
  VectorSearchResult all = search(query_, 100);
  EXPECT_EQ(keys(all), exact_keys(rows(), query_, 100));
  // 70 rows, less the deleted one, plus the new one. A moved row answered both from the index and
  // from the delta would make it 71.
  EXPECT_EQ(all.matches.size(), 70u);
}

TEST_P(IndexedSearch, UnusableManifestsAndFilesFallBackToExactSearch) {
  upsert(0, 70);
  const StoredArtifactRef ref = build_flat();
  // Computed once, as the test changes manifests and not vectors from here on. Each fallback must
  // give this same answer.
  const std::vector<std::string> expected = exact_keys(rows(), query_, 4);

  // Checks that a state is reported under its own status and reason while the answer stays exact.
  // The result is returned for checks that concern one state only.
  const auto expect_exact = [&](std::string_view status, std::optional<std::string> reason) {
    VectorSearchResult r = search(query_, 4);
    EXPECT_EQ(r.diagnostics.manifest_status, status);
    EXPECT_EQ(r.diagnostics.resolved_index_kind_summary, "exact");
    EXPECT_FALSE(r.diagnostics.last_query_used_index);
    EXPECT_EQ(r.diagnostics.last_query_fallback_reason, reason);
    EXPECT_EQ(keys(r), expected);
    return r;
  };
  // No manifest has been written yet.
  expect_exact("missing", "missing");
  // The version byte is the right one, so this gets past the version check and fails in the JSON
  // text.
  put_manifest_value(storage::bytes_of("\x01{not json"));
  VectorSearchResult corrupt = expect_exact("corrupt", "corrupt");
  // Nothing from an undecodable manifest reaches the diagnostics, neither a generation nor a ref
  // count.
  EXPECT_EQ(corrupt.diagnostics.manifest_generation, std::nullopt);
  EXPECT_EQ(corrupt.diagnostics.manifest_ref_count, 0u);

  StoredManifestBody other_generation = manifest({ref});
  // The value stays well formed with a matching checksum; it just belongs to another generation of
  // the branch.
  other_generation.branch_generation += 1;
  put_manifest(other_generation);
  expect_exact("stale", "stale");
  StoredManifestBody other_metric = manifest({ref});
  // The collection is Euclidean. One ref with another metric makes the whole manifest stale
  // instead of dropping that ref alone.
  other_metric.artifact_refs[0].metric = VectorMetric::Cosine;
  put_manifest(other_metric);
  expect_exact("stale", "stale");

  // A loaded manifest whose file is gone, or is not the file its ref describes.
  StoredArtifactRef absent = ref;
  // No file was written under this id, so the manifest loads and the failure shows at the
  // artifact: "missing", and not searched.
  absent.artifact_id = "flat-absent";
  put_manifest(manifest({absent}));
  VectorSearchResult missing_file = expect_exact("loaded", "artifact_unavailable");
  EXPECT_EQ(missing_file.diagnostics.artifact_sources[0].status, "missing");
  EXPECT_FALSE(missing_file.diagnostics.artifact_sources[0].searched);
  StoredArtifactRef other_checksum = ref;
  // Flipping one bit makes the ref describe a different file than the intact one in place. That is
  // reported as "stale", apart from "missing", though both lead to the same fallback reason.
  other_checksum.checksum ^= 1;
  put_manifest(manifest({other_checksum}));
  EXPECT_EQ(expect_exact("loaded", "artifact_unavailable").diagnostics.artifact_sources[0].status, "stale");

  // A ref whose identity cannot be a file's fails the search.
  StoredArtifactRef long_id = ref;
  long_id.artifact_id = std::string(1025, 'a');
  put_manifest(manifest({long_id}));
  // Called directly because the search helper would record the error as a test failure. The
  // manifest itself encodes and decodes with such an id; the refusal comes from forming the
  // artifact identity.
  auto refused = search_vectors(scope(), kSearchCollection, query_, 4, std::nullopt, AsOfPoint::latest());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "invalid_argument.engine.vector_artifact");
}

TEST_P(IndexedSearch, SmallCollectionsAndEmptyFiltersStayExact) {
  // One row short of 64. The manifest is loaded, yet the index is left aside because so small a
  // collection is scored exactly.
  upsert(0, 63);
  put_manifest(manifest({build_flat()}));
  VectorSearchResult small = search(query_, 3);
  EXPECT_EQ(small.diagnostics.manifest_status, "loaded");
  EXPECT_EQ(small.diagnostics.resolved_index_kind_summary, "exact");
  EXPECT_EQ(small.diagnostics.last_query_fallback_reason, "collection_below_exact_threshold");
  // No sources are listed, so the search settled on exact scoring without turning to the artifact
  // at all.
  EXPECT_TRUE(small.diagnostics.artifact_sources.empty());

  upsert(63, 70);
  // A file under a new id that covers all 70 rows; the new manifest replaces the one that names
  // the smaller file.
  put_manifest(manifest({build_flat("flat-2")}));
  // A filter nothing matches underfills the indexed search: the full path
  // runs and falls back to exact scoring.
  VectorMetadataFilter none{{VectorFilterCondition{"n", VectorFilterNumber{12345, std::nullopt}}}};
  VectorSearchResult empty = search(query_, 3, none);
  EXPECT_TRUE(empty.matches.empty());
  // No row has n = 12345, so the index yields 0 of the 3 wanted matches. An underfilled answer is
  // not trusted as final: the exact path confirms it and is counted once.
  EXPECT_EQ(empty.diagnostics.last_query_fallback_reason, "indexed_underfill");
  EXPECT_EQ(empty.diagnostics.exact_fallback_count, 1u);
  EXPECT_EQ(empty.diagnostics.resolved_index_kind_summary, "exact");
  EXPECT_FALSE(empty.diagnostics.last_query_used_index);

  // Half of the 70 rows match, 35 against the 5 wanted, so the index fills the answer and no
  // fallback is needed.
  VectorMetadataFilter even{{VectorFilterCondition{"even", true}}};
  VectorSearchResult filtered = search(query_, 5, even);
  EXPECT_EQ(filtered.diagnostics.resolved_index_kind_summary, "flat");
  EXPECT_EQ(keys(filtered), exact_keys(rows(), query_, 5, even));
}

TEST_P(IndexedSearch, AsOfSearchesSkipIndexRowsAboveTheSearchedPoint) {
  upsert(0, 66);
  // The file also holds the three future rows, so leaving them out is the work of the search and
  // not of the file.
  put_manifest(manifest({build_flat("flat-1", true)}));
  const std::vector<VectorEntry> then = rows();
  // Read after the manifest's commit and before the later rows. Taken any earlier, the manifest
  // would not be visible at this point and the search would be exact.
  const std::uint64_t at = commit_timestamp_floor(env_.storage());
  upsert(66, 80);
  // Moves a row that the index already holds. The search in the past has to see its old embedding,
  // the one at the latest state its new one.
  ASSERT_OK(upsert_vector(scope(), kSearchCollection, key_of(3), std::vector<float>(query_.begin(), query_.end()),
                          std::nullopt));

  // As of the manifest's commit: the index answers, its rows from beyond
  // that point do not, and rows written later are not seen.
  VectorSearchResult past = search(query_, 6, std::nullopt, AsOfPoint::at_timestamp(at));
  EXPECT_EQ(past.diagnostics.manifest_status, "loaded");
  EXPECT_EQ(past.diagnostics.resolved_index_kind_summary, "flat");
  EXPECT_EQ(keys(past), exact_keys(then, query_, 6));
  // At the latest state the future rows are inside the coverage of the
  // index and answer, next to the row moved onto the query.
  VectorSearchResult now = search(query_, 6);
  EXPECT_EQ(now.diagnostics.resolved_index_kind_summary, "flat");
  EXPECT_EQ(now.matches[0].key, "future-0");
  // All four rows on the query score 1, and ties are ordered by key. "future-0" to "future-2" sort
  // before "k1003", which puts that key at index 3.
  EXPECT_EQ(now.matches[3].key, key_of(3));
}

TEST_P(IndexedSearch, AForkCarriesTheManifestCappedAtTheForkVersion) {
  upsert(0, 70);
  const StoredArtifactRef ref = build_flat();
  // The second ref starts with a cap of 1, so the fork has one missing cap to fill in and one low
  // cap to leave alone.
  StoredArtifactRef capped_ref = build_flat("flat-capped");
  capped_ref.fork_version_cap = 1;
  put_manifest(manifest({ref, capped_ref}));

  auto ops = env_.db().branch_ops();
  ASSERT_OK(ops);
  auto forked = fork_branch_current(*ops, "default", "child");
  ASSERT_OK(forked);
  const BranchRecord child = env_.record("child");
  const std::uint64_t fork_version = child.parent->fork_version;
  // Guards the checks on the caps: with a fork version of 1 the kept cap and the new one would be
  // equal and could not be told apart.
  ASSERT_GT(fork_version, 1u);

  auto value = read_point_value(env_.storage(),
                                StorageRowKey{vector_index_manifest_key("default", kSearchCollection),
                                              child.storage_branch_id, EngineStorageSpace::BranchControlRows},
                                AsOfPoint::latest());
  ASSERT_TRUE(value && *value);
  auto copied = decode_vector_index_manifest(**value);
  ASSERT_TRUE(copied);
  // The copy starts its own count at 1, while the parent's manifest was written with generation 4.
  EXPECT_EQ(copied->manifest_generation, 1u);
  EXPECT_EQ(copied->branch_id, child.storage_branch_id);
  EXPECT_EQ(copied->branch_generation, child.generation);
  ASSERT_EQ(copied->artifact_refs.size(), 2u);
  // The missing cap becomes the fork version, so that rows the parent writes later cannot reach
  // the child through this ref. The cap of 1 is lower already and stays.
  EXPECT_EQ(copied->artifact_refs[0].fork_version_cap, fork_version);
  EXPECT_EQ(copied->artifact_refs[1].fork_version_cap, 1u);
  EXPECT_EQ(copied->artifact_refs[0].source_branch_id, env_.record("default").storage_branch_id);

  // The child searches through the copy: its first ref answers, inherited.
  VectorSearchResult r = search(query_, 4, std::nullopt, AsOfPoint::latest(), {}, "child");
  EXPECT_EQ(r.diagnostics.manifest_status, "loaded");
  EXPECT_EQ(r.diagnostics.manifest_generation, 1u);
  // Both refs still name the parent as their source branch, so seen from the child they are
  // inherited and none is owned.
  EXPECT_EQ(r.diagnostics.manifest_inherited_ref_count, 2u);
  EXPECT_EQ(r.diagnostics.manifest_owned_ref_count, 0u);
  EXPECT_EQ(r.diagnostics.resolved_index_kind_summary, "flat");
  // The reference is the child's own view of the rows, not the parent's.
  EXPECT_EQ(keys(r), exact_keys(rows("child"), query_, 4));
  // The parent's manifest is unchanged.
  EXPECT_EQ(search(query_, 4).diagnostics.manifest_generation, 4u);

  // A fork taken before the manifest existed still copies the parent's latest.
  auto early = fork_branch_at_version(*ops, "default", "early", fork_version - 1);
  ASSERT_OK(early);
  // Just the status is checked here: the manifest found through the new branch belongs to it and
  // is not taken for stale.
  EXPECT_EQ(search(query_, 4, std::nullopt, AsOfPoint::latest(), {}, "early").diagnostics.manifest_status, "loaded");
}

TEST_P(IndexedSearch, HnswIsReachedOnlyThroughATestPolicy) {
  // Well above the threshold of 64 set below, so row count is no reason to leave the graph out.
  upsert(0, 120);
  const StoredArtifactRef ref = build_hnsw();
  put_manifest(manifest({ref}));

  // Under the default policy an HNSW artifact is not even selected. With no flat artifact in the
  // manifest the search turns exact, and no graph is built.
  VectorSearchResult fixed = search(query_, 5);
  EXPECT_EQ(fixed.diagnostics.resolved_index_kind_summary, "exact");
  EXPECT_EQ(fixed.diagnostics.last_query_fallback_reason, "manifest_no_flat_artifacts");
  EXPECT_EQ(fixed.diagnostics.artifact_sources[0].status, "not_selected");
  EXPECT_EQ(fixed.diagnostics.hnsw_graph_builds, 0u);

  VectorSearchPolicy policy;
  policy.source_hnsw_threshold = 64;
  VectorSearchResult graph = search(query_, 5, std::nullopt, AsOfPoint::latest(), policy);
  EXPECT_EQ(graph.diagnostics.resolved_index_kind_summary, "hnsw");
  EXPECT_EQ(graph.diagnostics.hnsw_source_count, 1u);
  // The graph is built on the first search that needs it and kept; the same search repeated below
  // reports 0 builds.
  EXPECT_EQ(graph.diagnostics.hnsw_graph_builds, 1u);
  EXPECT_TRUE(graph.diagnostics.artifact_sources[0].searched);
  // HNSW is approximate in general. That the keys equal the exact ones rests on this small data
  // set and the graph settings in build_hnsw, so changing either may break the check.
  EXPECT_EQ(keys(graph), exact_keys(rows(), query_, 5));
  EXPECT_EQ(search(query_, 5, std::nullopt, AsOfPoint::latest(), policy).diagnostics.hnsw_graph_builds, 0u);

  // A filtered search scans the index rows exactly.
  VectorMetadataFilter even{{VectorFilterCondition{"even", true}}};
  EXPECT_EQ(keys(search(query_, 7, even, AsOfPoint::latest(), policy)), exact_keys(rows(), query_, 7, even));

  // A memory budget below the index's estimate keeps HNSW out.
  VectorSearchPolicy tight = policy;
  // The graph was already built by the searches above, yet the budget still applies: it is checked
  // against the policy of each search, not just when a graph is built.
  tight.hnsw_memory_budget_bytes = 10;
  VectorSearchResult budget = search(query_, 5, std::nullopt, AsOfPoint::latest(), tight);
  EXPECT_EQ(budget.diagnostics.resolved_index_kind_summary, "exact");
  EXPECT_EQ(budget.diagnostics.last_query_fallback_reason, "hnsw_memory_budget_exceeded");
}

TEST_P(IndexedSearch, HnswOverItsCapOrInThePastScansItsRows) {
  upsert(0, 70);
  VectorSearchPolicy policy;
  policy.source_hnsw_threshold = 64;
  // Not const, because the same ref is stored again later with a cap. The file includes the future
  // rows, which both halves of the test must keep out of the answer.
  StoredArtifactRef ref = build_hnsw("hnsw-1", true);
  put_manifest(manifest({ref}));
  const std::vector<VectorEntry> early_rows = rows();
  // Taken after the manifest's commit, so the manifest is in force at this point, and before rows
  // 70 to 99 are written.
  const std::uint64_t at = commit_timestamp_floor(env_.storage());
  upsert(70, 100);

  // As of an earlier point: the graph is not asked; the index rows from
  // beyond the point are skipped.
  VectorSearchResult past = search(query_, 6, std::nullopt, AsOfPoint::at_timestamp(at), policy);
  // The summary names the kind of the artifact that was used, so it says "hnsw" although its rows
  // were scanned and the graph left alone.
  EXPECT_EQ(past.diagnostics.resolved_index_kind_summary, "hnsw");
  EXPECT_EQ(keys(past), exact_keys(early_rows, query_, 6));

  // A cap below the artifact's coverage: rows above the cap never answer
  // from the index. The rows this branch wrote above the cap come from the
  // delta, so the answer is still the whole collection's.
  ref.fork_version_cap = early_rows.back().version;
  put_manifest(manifest({ref}));
  VectorSearchResult capped = search(query_, 6, std::nullopt, AsOfPoint::latest(), policy);
  EXPECT_EQ(capped.diagnostics.resolved_index_kind_summary, "hnsw");
  // Compared with all 100 rows: those up to the cap come from the index, and rows 70 to 99 have to
  // be supplied by the delta.
  EXPECT_EQ(keys(capped), exact_keys(rows(), query_, 6));
  // The key comparison already implies this. Stated separately, a leak past the cap fails with a
  // message that points to its cause.
  for (const VectorMatch& m : capped.matches) EXPECT_FALSE(m.key.starts_with("future"));
}

INSTANTIATE_TEST_SUITE_P(Targets, IndexedSearch, ::testing::Values(Target::Cache, Target::Durable),
                         [](const ::testing::TestParamInfo<Target>& info) {
                           // Gives the runs readable names such as Targets/IndexedSearch.X/Cache;
                           // without a name function GoogleTest would number them. Names may hold
                           // letters, digits and underscores only, and must differ per value.
                           return info.param == Target::Cache ? "Cache" : "Durable";
                         });

}  // namespace
}  // namespace velmor::engine
