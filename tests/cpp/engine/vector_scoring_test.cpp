// Exact scores, the match order and the metadata filter of vector search, and
// the revision counter of vector writes at its ceiling.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "branch_test_support.h"
#include "engine/codec/vector_records.h"
#include "engine/data/vector/embedding_kernels.h"
#include "engine/data/vector/vector_service.h"
#include <random>

namespace velmor::engine {
namespace {

using testing::EngineDatabase;

// Unwraps a score that must exist. A failure is recorded here and the run goes on with -99, which
// no expectation below accepts as a score.
float score(std::vector<float> q, std::vector<float> e, VectorMetric metric) {
  auto s = vector_score(q, e, metric);
  EXPECT_TRUE(s.has_value());
  return s.value_or(-99.0f);
}

// EXPECT_EQ compares floats exactly, so these cases pin the rounding of a score as well as its
// formula.
TEST(VectorScore, EdgeCases) {
  // Zero vectors are legal: cosine scores 0, never NaN.
  EXPECT_EQ(score({0, 0}, {1, 2}, VectorMetric::Cosine), 0.0f);
  EXPECT_EQ(score({0, 0}, {0, 0}, VectorMetric::Cosine), 0.0f);
  // Parallel vectors of unequal length: the dot product is 4 and the squared norms are 2 and 8, so
  // cosine is 4 / sqrt(16) = 1 with no rounding error.
  EXPECT_EQ(score({1, 1}, {2, 2}, VectorMetric::Cosine), 1.0f);
  EXPECT_EQ(score({1, 0}, {-3, 0}, VectorMetric::Cosine), -1.0f);
  // Near-parallel large vectors stay within [-1, 1].
  const float c = score({3e38f, 3e38f, 1e-30f}, {3e38f, 3e38f, 0}, VectorMetric::Cosine);
  // The squares here reach about 9e76, beyond a float but well within a double. A NaN would fail
  // both bounds, since it compares false with everything.
  EXPECT_LE(c, 1.0f);
  EXPECT_GE(c, -1.0f);
  EXPECT_EQ(score({1, 2, 3}, {1, 2, 3}, VectorMetric::Euclidean), 1.0f);
  // A Euclidean score is 1 / (1 + distance), so nearer vectors score higher: the distance here is
  // 5, giving 1/6, and identical vectors above give 1. The quotient is taken in double and then
  // rounded once to float.
  EXPECT_EQ(score({0, 0}, {3, 4}, VectorMetric::Euclidean), static_cast<float>(1.0 / 6.0));
  EXPECT_EQ(score({1, 2}, {3, 4}, VectorMetric::DotProduct), 11.0f);
  // The f32 sum runs from index 0: 1e8 + 1 - 1e8 loses the 1.
  EXPECT_EQ(score({1e8f, 1, -1e8f}, {1, 1, 1}, VectorMetric::DotProduct), 0.0f);
  // The sum starts from -0.0, so an all-zero product keeps the sign of IEEE addition.
  EXPECT_FALSE(std::signbit(score({0}, {5}, VectorMetric::DotProduct)));
  // Called directly because the score helper expects a value and would record this refusal as a
  // failure.
  auto mismatch = vector_score(std::vector<float>{1, 2}, std::vector<float>{1}, VectorMetric::Cosine);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().code(), "invalid_argument.engine.vector_dimension");
  EXPECT_EQ(mismatch.error().message(), "vector score dimension mismatch");
}

// Every kernel this CPU runs scores each row of the blocks exactly as the
// pair is scored, for row counts around the block size and groups of blocks.
TEST(VectorScore, BlockKernelsEqualPairScoring) {
  // A fixed seed lets a failing row come back on the next run.
  std::mt19937 random(11);
  std::uniform_real_distribution<float> component(-3.0f, 3.0f);
  constexpr std::size_t kRows = kEmbeddingBlockRows;
  for (std::size_t dimension : {1u, 7u, 37u}) {
    std::vector<float> query(dimension);
    for (float& value : query) value = component(random);
    for (std::size_t blocks : {1u, 2u, 3u, 5u, 9u}) {
      // The same numbers are kept twice: rows holds each vector contiguously for pair scoring,
      // values holds them interleaved for the kernels. The norms start at zero because they are
      // summed in place below.
      std::vector<std::vector<float>> rows(blocks * kRows, std::vector<float>(dimension));
      std::vector<float> values(blocks * kRows * dimension);
      std::vector<double> norms(blocks * kRows);
      for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t i = 0; i < dimension; ++i) {
          // Row 2 is a zero vector; row 5 mixes huge and tiny values.
          float value = r == 2 ? 0.0f : component(random);
          // The row number runs across all blocks, so at most one row of a layout is scaled.
          // Scaling comes before both copies and the norm are written, which keeps the three in
          // agreement.
          if (r == 5) value *= (i % 2 == 0) ? 1e30f : 1e-30f;
          rows[r][i] = value;
          // Within a block, component i of all its rows lies together. The index adds the block's
          // start, the component's group and the row's place in the block. If kRows were 8, row 10
          // of dimension 7 would put component 3 at 56 + 24 + 2 = 82.
          values[(r / kRows) * kRows * dimension + i * kRows + r % kRows] = value;
          // This is the squared norm, without a root. It is summed in double and in component
          // order, because floating-point addition depends on order and the scores are compared
          // bit for bit.
          norms[r] += static_cast<double>(value) * static_cast<double>(value);
        }
      }
      const EmbeddingBlocks layout{values.data(), norms.data(), blocks, dimension};
      for (EmbeddingKernel kernel : {EmbeddingKernel::Portable, EmbeddingKernel::Avx2, EmbeddingKernel::Avx512}) {
        // Running instructions the CPU lacks would end the process, so such a kernel is passed
        // over and the test covers fewer of them there.
        if (!embedding_kernel_supported(kernel)) continue;
        for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::Euclidean, VectorMetric::DotProduct}) {
          std::vector<float> scores(rows.size());
          score_embedding_blocks_with(kernel, query.data(), metric, layout, scores.data());
          for (std::size_t r = 0; r < rows.size(); ++r) {
            auto single = vector_score(query, rows[r], metric);
            ASSERT_OK(single);
            // Comparing bits tells 0.0 from -0.0 and lets equal NaNs match, neither of which float
            // equality does.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(scores[r]), std::bit_cast<std::uint32_t>(*single))
                << "kernel " << static_cast<int>(kernel) << " dimension " << dimension << " row " << r;
          }
        }
      }
    }
  }
}

TEST(VectorMatchOrder, TotalOrderOfScoresThenKeyBytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Setting the sign bit gives a NaN that a total order can place at the opposite end from the
  // positive one.
  const float negative_nan = std::bit_cast<float>(std::bit_cast<std::uint32_t>(nan) | 0x80000000u);
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(match_precedes(0.9f, "b", 0.5f, "a"));
  EXPECT_TRUE(match_precedes(0.9f, "a", 0.9f, "b"));
  EXPECT_TRUE(match_precedes(0.9f, "a", 0.9f, "ab"));
  // An entry does not precede itself, as a sort's comparator requires.
  EXPECT_FALSE(match_precedes(0.9f, "a", 0.9f, "a"));
  // From best to worst the order is NaN, infinity, finite scores, minus infinity, negative NaN,
  // with 0.0 ahead of -0.0. The first key is "z" in these three checks, so scores taken as tied
  // would fall through to the keys and answer false.
  EXPECT_TRUE(match_precedes(nan, "z", inf, "a"));
  EXPECT_TRUE(match_precedes(-inf, "z", negative_nan, "a"));
  EXPECT_TRUE(match_precedes(0.0f, "z", -0.0f, "a"));
  // Keys compare as unsigned bytes.
  EXPECT_FALSE(match_precedes(1.0f, "\xff", 1.0f, "\x7f"));
}

VectorFilterCondition number(std::string field, double value, std::optional<json::Value> exact = std::nullopt) {
  return VectorFilterCondition{std::move(field), VectorFilterNumber{value, std::move(exact)}};
}

TEST(VectorFilter, EqualityByJsonType) {
  const auto meta = [](json::Object members) { return std::optional<json::Value>(json::Value(std::move(members))); };
  const json::Value three_u(std::uint64_t{3});
  // This is 2^53 + 1, which rounds to 2^53 as a double. Comparing through double alone would
  // therefore confuse it with the next value.
  const json::Value big(std::uint64_t{9007199254740993ull});
  const json::Value rounded(std::uint64_t{9007199254740992ull});
  struct Case {
    VectorMetadataFilter filter;
    std::optional<json::Value> metadata;
    bool matches;
  };
  // All conditions of a filter must hold, and an empty filter matches even absent metadata. A
  // missing member is not null, true is not 1, 0 is not -0.0, and members of nested objects are
  // not searched.
  const Case cases[] = {
      {{}, std::nullopt, true},
      {{{number("n", 3)}}, std::nullopt, false},
      {{{number("n", 3)}}, json::Value(json::Array{}), false},
      {{{number("n", 3)}}, meta({{"n", three_u}}), true},
      {{{number("n", 3)}}, meta({{"n", json::Value(3.0)}}), true},
      {{{number("n", 3)}}, meta({{"n", json::Value("3")}}), false},
      {{{number("n", 0)}}, meta({{"n", json::Value(-0.0)}}), false},
      {{{number("n", -3)}}, meta({{"n", json::Value(std::int64_t{-3})}}), true},
      {{{VectorFilterCondition{"n", std::monostate{}}}}, meta({{"n", json::Value()}}), true},
      {{{VectorFilterCondition{"n", std::monostate{}}}}, meta({}), false},
      {{{VectorFilterCondition{"b", true}}}, meta({{"b", json::Value(true)}}), true},
      {{{VectorFilterCondition{"b", true}}}, meta({{"b", json::Value(std::uint64_t{1})}}), false},
      {{{VectorFilterCondition{"s", std::string("x")}}}, meta({{"s", json::Value("x")}}), true},
      {{{number("n", 3)}}, meta({{"o", json::Value(json::Object{{"n", three_u}})}}), false},
      {{{number("n", 3), VectorFilterCondition{"t", true}}}, meta({{"n", three_u}}), false},
      // An integer no double holds equals only itself, on either side.
      {{{number("id", 9007199254740992.0, big)}}, meta({{"id", big}}), true},
      {{{number("id", 9007199254740992.0, big)}}, meta({{"id", rounded}}), false},
      {{{number("id", 9007199254740992.0)}}, meta({{"id", big}}), false},
      {{{number("id", 9007199254740992.0)}}, meta({{"id", rounded}}), true},
      {{{number("id", 9007199254740992.0, big)}}, meta({{"id", json::Value(9007199254740992.0)}}), false},
  };
  int index = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(metadata_filter_matches(c.filter, c.metadata), c.matches) << "case " << index;
    ++index;
  }
}

TEST(VectorWrites, RevisionStopsAtItsCeiling) {
  EngineDatabase env;
  ASSERT_TRUE(env.ok());
  auto scope = env.db().vector_scope(std::string(env.db().default_branch_name()), "default");
  ASSERT_OK(scope);
  ASSERT_OK(create_vector_collection(*scope, "docs", VectorCollectionConfig{std::nullopt, 1, VectorMetric::Cosine}));
  const float one[] = {1.0f};
  // The row is encoded with the largest revision and committed directly, since counting up to it
  // through ordinary writes is not practical.
  auto stored = encode_stored_vector_record("docs", "k", std::numeric_limits<std::uint64_t>::max(), one, std::nullopt);
  ASSERT_OK(stored);
  env.commit(env.db().default_branch_name(), "default",
             {RowMutation::put(StorageRowKey{vector_row_key("default", "docs", "k"),
                                             env.record(env.db().default_branch_name()).storage_branch_id,
                                             EngineStorageSpace::VectorRows},
                               *stored)});
  // A plain increment would wrap the revision to 0. The created flag being false shows that the
  // upsert found the row planted above.
  auto upserted = upsert_vector(*scope, "docs", "k", {2.0f}, std::nullopt);
  ASSERT_OK(upserted);
  EXPECT_EQ(upserted->vector_revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(upserted->created);
  auto updated = update_vector_embedding(*scope, "docs", "k", {3.0f});
  ASSERT_OK(updated);
  EXPECT_EQ(updated->vector_revision, std::numeric_limits<std::uint64_t>::max());
  auto batch = upsert_vectors(*scope, "docs", {{"k", {4.0f}, std::nullopt}, {"k", {5.0f}, std::nullopt}});
  ASSERT_OK(batch);
  EXPECT_EQ(batch->revisions, (std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max(),
                                                          std::numeric_limits<std::uint64_t>::max()}));
  // Both entries name the same key, so each gets a revision but the commit holds a single put.
  EXPECT_EQ(batch->commit->put_count, 1u);
}

}  // namespace
}  // namespace velmor::engine
