// Exact vector search against a plain sequential implementation of the
// scoring rules: thousands of queries over random and adversarial rows
// (exact ties, one-ulp neighbours, zero vectors, huge and tiny magnitudes),
// with and without metadata filters, at the head and as of an earlier
// commit, after incremental writes and after a commit the store did not see.
// Keys, score bit patterns and order must be identical.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "branch_test_support.h"
#include "engine/codec/vector_records.h"
#include "engine/data/vector/vector_service.h"

namespace velmor::engine {
namespace {

using testing::EngineDatabase;

// ---- the rules, written out plainly ----------------------------------------

float reference_score(const std::vector<float>& q, const std::vector<float>& e, VectorMetric metric) {
  switch (metric) {
    case VectorMetric::Cosine: {
      // The sums run in double and in index order. A product of two floats needs at most 48
      // significant bits, so it is exact in double, and only the additions round. The test
      // compares score bits, so a change in the order of additions here could change the expected
      // result.
      double dot = 0, nq = 0, ne = 0;
      for (std::size_t i = 0; i < q.size(); ++i) {
        dot += static_cast<double>(q[i]) * static_cast<double>(e[i]);
        nq += static_cast<double>(q[i]) * static_cast<double>(q[i]);
        ne += static_cast<double>(e[i]) * static_cast<double>(e[i]);
      }
      // A zero vector has no direction, so its score is fixed at 0; without this line the division
      // would be 0/0 and give NaN. Tiny vectors do not end up here: the smallest float squared is
      // about 2e-90, and the product of two such norms still fits in a double.
      if (nq * ne == 0) return 0.0f;
      double c = dot / std::sqrt(nq * ne);
      if (c < -1.0) c = -1.0;
      if (c > 1.0) c = 1.0;
      return static_cast<float>(c);
    }
    case VectorMetric::Euclidean: {
      double sum = 0;
      for (std::size_t i = 0; i < q.size(); ++i) {
        const double d = static_cast<double>(q[i]) - static_cast<double>(e[i]);
        sum += d * d;
      }
      // Maps a distance of 0 to 1 and larger distances towards 0. For q = (0,0) and e = (3,4) the
      // sum is 25, the distance 5 and the score 1/6.
      return static_cast<float>(1.0 / (1.0 + std::sqrt(sum)));
    }
    case VectorMetric::DotProduct: {
      // Negative zero is the neutral start of a float sum: if each product is -0.0, the result
      // stays -0.0, where a start of +0.0 would turn it into +0.0. The sum stays in float, so each
      // step rounds to float and can overflow: 3e19 times 3e19 is about 9e38, beyond the float
      // range, and becomes infinity.
      float sum = -0.0f;
      for (std::size_t i = 0; i < q.size(); ++i) {
        const float product = q[i] * e[i];
        sum = sum + product;
      }
      return sum;
    }
  }
  return 0.0f;
}

// Turns a float into an integer that sorts in numeric order and gives each bit pattern its own
// place. Negative floats grow in magnitude as their bits grow, so their lower 31 bits are flipped:
// -0.0 becomes -1, just below +0.0 at 0. A NaN gets a place too, which keeps the sort comparison
// consistent.
std::int64_t total_order(float score) {
  const auto bits = std::bit_cast<std::int32_t>(score);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

struct Row {
  std::vector<float> embedding;
  int group = 0;
  bool flag = false;
};

using Rows = std::map<std::string, Row>;

struct ExpectedHit {
  std::string key;
  float score;
};

// Must agree case by case with filter_of, which builds the service's filter for the same number.
// Kind 0 falls to the default and means no filter.
bool row_matches(const Row& row, int filter_kind) {
  switch (filter_kind) {
    case 1: return row.group == 1;
    case 2: return row.group == 2 && row.flag;
    case 3: return false;
    default: return true;
  }
}

std::optional<VectorMetadataFilter> filter_of(int filter_kind) {
  switch (filter_kind) {
    case 1: return VectorMetadataFilter{{{"g", VectorFilterNumber{1.0, std::nullopt}}}};
    case 2: return VectorMetadataFilter{{{"g", VectorFilterNumber{2.0, std::nullopt}}, {"f", true}}};
    // The group is stored as a number and the filter asks for the string "1", so no row may match,
    // not even those of group 1.
    case 3: return VectorMetadataFilter{{{"g", std::string("1")}}};
    default: return std::nullopt;
  }
}

// Filters first, then scores what is left, sorts it and cuts it to k. The limit therefore counts
// matching rows only, and fewer than k hits come back when fewer rows match.
std::vector<ExpectedHit> reference_search(const Rows& rows, const std::vector<float>& query, VectorMetric metric,
                                       std::size_t k, int filter_kind) {
  std::vector<ExpectedHit> all;
  for (const auto& [key, row] : rows) {
    if (!row_matches(row, filter_kind)) continue;
    all.push_back(ExpectedHit{key, reference_score(query, row.embedding, metric)});
  }
  std::stable_sort(all.begin(), all.end(), [](const ExpectedHit& a, const ExpectedHit& b) {
    if (total_order(a.score) != total_order(b.score)) return total_order(a.score) > total_order(b.score);
    return std::lexicographical_compare(a.key.begin(), a.key.end(), b.key.begin(), b.key.end(),
                                        [](char x, char y) {
                                          // Compares keys as unsigned bytes. Where char is signed,
                                          // a byte such as 0xc3 would otherwise be negative and
                                          // sort before the ASCII letters.
                                          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                        });
  });
  if (all.size() > k) all.resize(k);
  return all;
}

// ---- adversarial data -------------------------------------------------------

class RowMaker {
 public:
  RowMaker(std::size_t dimension, std::uint32_t seed) : dimension_(dimension), random_(seed) {}

  // Draws one of ten kinds; 7 to 9 take the default, ordinary values. Kinds 4 to 6 need an earlier
  // vector and fall through to the default while there is none. Each result is remembered, queries
  // included, so a later row can copy or neighbour an earlier query.
  std::vector<float> next() {
    std::vector<float> v(dimension_);
    const int kind = pick(0, 9);
    switch (kind) {
      case 0: break;  // a zero vector
      case 1:         // huge magnitudes
        for (float& x : v) x = normal() * 1e18f;
        break;
      case 2:  // tiny magnitudes, subnormal ones included
        for (float& x : v) x = normal() * 1e-40f + (pick(0, 1) ? 1e-44f : -1e-44f);
        break;
      case 3:  // a few extreme components among ordinary ones
        for (float& x : v) x = normal();
        v[static_cast<std::size_t>(pick(0, static_cast<int>(dimension_) - 1))] = pick(0, 1) ? 3.0e19f : -3.0e19f;
        break;
      case 4:  // a one-ulp neighbour of an earlier row: near ties
        if (!made_.empty()) {
          v = made_[static_cast<std::size_t>(pick(0, static_cast<int>(made_.size()) - 1))];
          float& x = v[static_cast<std::size_t>(pick(0, static_cast<int>(dimension_) - 1))];
          x = std::nextafter(x, pick(0, 1) ? 1e30f : -1e30f);
          break;
        }
        [[fallthrough]];
      case 5:  // an exact copy of an earlier row: ties broken by key
        if (!made_.empty()) {
          v = made_[static_cast<std::size_t>(pick(0, static_cast<int>(made_.size()) - 1))];
          break;
        }
        [[fallthrough]];
      case 6:  // a copy scaled by a power of two: equal cosine
        if (!made_.empty()) {
          v = made_[static_cast<std::size_t>(pick(0, static_cast<int>(made_.size()) - 1))];
          // Multiplying by 4 changes only the exponent, so the dot product and the root of the
          // norm product both grow by exactly 4 and the cosine keeps its bits. The other two
          // metrics generally give a different score.
          for (float& x : v) x *= 4.0f;
          break;
        }
        [[fallthrough]];
      default:
        for (float& x : v) x = normal();
    }
    for (float& x : v) {
      if (!std::isfinite(x)) x = 1.0f;  // every stored value is finite
    }
    made_.push_back(v);
    return v;
  }

  // Both bounds are inclusive. All draws share one generator, so an added or reordered call
  // changes all the data that follows.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
  float normal() { return std::normal_distribution<float>(0.0f, 1.0f)(random_); }

 private:
  std::size_t dimension_;
  std::mt19937 random_;
  std::vector<std::vector<float>> made_;
};

std::optional<json::Value> metadata_of(const Row& row) {
  return json::Value(json::Object{{"f", json::Value(row.flag)}, {"g", json::Value(std::uint64_t(row.group))}});
}

class ExactSearchAgreement : public ::testing::TestWithParam<std::tuple<VectorMetric, std::size_t>> {};

TEST_P(ExactSearchAgreement, KeysScoresAndOrderMatchTheSequentialRules) {
  const auto [metric, dimension] = GetParam();
  EngineDatabase env;
  ASSERT_TRUE(env.ok());
  auto scope = env.db().vector_scope(std::string(env.db().default_branch_name()), "default");
  ASSERT_OK(scope);
  ASSERT_OK(create_vector_collection(*scope, "c", VectorCollectionConfig{std::nullopt, dimension, metric}));

  RowMaker maker(dimension, 1234u + static_cast<std::uint32_t>(dimension));
  Rows rows;
  const auto write = [&](std::vector<std::string> keys) {
    std::vector<VectorUpsertEntry> entries;
    for (std::string& key : keys) {
      // Braced initialisation evaluates from left to right, which fixes the order of the three
      // draws. The entry below copies the embedding before the row is moved into the model.
      Row row{maker.next(), maker.pick(0, 2), maker.pick(0, 1) == 1};
      entries.push_back(VectorUpsertEntry{key, row.embedding, metadata_of(row)});
      rows[key] = std::move(row);
    }
    auto done = upsert_vectors(*scope, "c", std::move(entries));
    EXPECT_TRUE(done.has_value());
    return done ? done->commit->timestamp : 0;
  };
  // 1009 is prime and does not divide 7919, so the indexes 0 to 899 used here give distinct keys
  // in scattered order; index 1 gives k856. The second batch, 650 to 899, thus rewrites 50 keys
  // and adds 200.
  const auto key_of = [](int i) { return "k" + std::to_string(i * 7919 % 1009); };

  std::vector<std::string> first;
  for (int i = 0; i < 700; ++i) first.push_back(key_of(i));
  std::sort(first.begin(), first.end());
  first.erase(std::unique(first.begin(), first.end()), first.end());
  const std::uint64_t early = write(first);
  // Copied before the later writes change the model; the search as of the first commit is compared
  // with this copy.
  const Rows early_rows = rows;

  int checked = 0;
  const auto check = [&](const Rows& expected_rows, AsOfPoint at, int queries) {
    for (int q = 0; q < queries; ++q) {
      std::vector<float> query = maker.next();
      if (q % 5 == 0) query = expected_rows.begin()->second.embedding;  // ties with stored rows
      // The limits take turns, and 5000 exceeds the largest row count reached, 861, so such a
      // query checks the order of all matching rows.
      const std::size_t k = std::vector<std::size_t>{1, 10, 37, 5000}[static_cast<std::size_t>(q % 4)];
      for (int filter_kind = 0; filter_kind < 4; ++filter_kind) {
        auto found = search_vectors(*scope, "c", query, k, filter_of(filter_kind), at);
        ASSERT_OK(found);
        const auto expected = reference_search(expected_rows, query, metric, k, filter_kind);
        ASSERT_EQ(found->matches.size(), expected.size()) << "query " << q << " filter " << filter_kind;
        for (std::size_t i = 0; i < expected.size(); ++i) {
          ASSERT_EQ(found->matches[i].key, expected[i].key) << "query " << q << " filter " << filter_kind << " rank " << i;
          // Comparing bits tells -0.0 from +0.0, which == would treat as equal, and lets identical
          // NaNs match.
          ASSERT_EQ(std::bit_cast<std::uint32_t>(found->matches[i].score), std::bit_cast<std::uint32_t>(expected[i].score))
              << "query " << q << " filter " << filter_kind << " rank " << i;
        }
        ++checked;
      }
    }
  };
  check(rows, AsOfPoint::latest(), 60);

  // Writes the store applies as they commit: new keys, rewritten keys, deletions.
  std::vector<std::string> second;
  for (int i = 650; i < 900; ++i) second.push_back(key_of(i));
  std::sort(second.begin(), second.end());
  second.erase(std::unique(second.begin(), second.end()), second.end());
  write(second);
  std::vector<std::string> gone;
  // Picks 40 keys, indexes 0 to 117, all from the first batch and outside the rewritten range. The
  // model then holds 860 rows, while the earlier commit must still show all 700 with their old
  // embeddings.
  for (int i = 0; i < 120; i += 3) gone.push_back(key_of(i));
  ASSERT_OK(delete_vectors(*scope, "c", gone));
  for (const std::string& key : gone) rows.erase(key);
  check(rows, AsOfPoint::latest(), 60);
  check(early_rows, AsOfPoint::at_timestamp(early), 40);

  // A commit the store never saw: the next search must notice and rebuild.
  Row outside{maker.next(), 1, true};
  auto encoded = encode_stored_vector_record("c", "outside", 1, outside.embedding, metadata_of(outside));
  ASSERT_OK(encoded);
  env.commit(env.db().default_branch_name(), "default",
             {RowMutation::put(StorageRowKey{vector_row_key("default", "c", "outside"),
                                             env.record(env.db().default_branch_name()).storage_branch_id,
                                             EngineStorageSpace::VectorRows},
                               *encoded)});
  rows["outside"] = outside;
  check(rows, AsOfPoint::latest(), 30);
  // The four rounds make 60 + 60 + 40 + 30 queries with four filters each, 760 in all. An ASSERT
  // inside the lambda leaves only the lambda, so later rounds still run after a failure.
  EXPECT_GE(checked, 700);
}

// 19 is not a multiple of 2, 4 or 8, so scoring in blocks of those sizes has a remainder to
// handle, while 64 has none. The seed depends on the dimension alone, so the three metrics see the
// same data.
INSTANTIATE_TEST_SUITE_P(Metrics, ExactSearchAgreement,
                         ::testing::Combine(::testing::Values(VectorMetric::Cosine, VectorMetric::Euclidean,
                                                              VectorMetric::DotProduct),
                                            ::testing::Values(std::size_t{19}, std::size_t{64})));

}  // namespace
}  // namespace velmor::engine
