// Lists checked as a whole: the first failing element fails the list, and
// embedding cells narrowed to 32-bit floats.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "executor/validation/request_lists.h"

namespace velmor::executor {
namespace {

TEST(RequestLists, FirstFailingElementWinsAndLaterOnesAreNotChecked) {
  int checked = 0;
  // Counts its calls so the tests can see where the list check stopped. Doubling the value shows
  // that the results come from the check and not from the input.
  auto check = [&checked](int v) -> std::expected<int, std::string> {
    ++checked;
    if (v < 0) return std::unexpected("bad " + std::to_string(v));
    return v * 2;
  };
  auto ok = check_request_list(std::vector<int>{1, 2, 3}, check);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<int>{2, 4, 6}));

  // The count is reset because the first list left it at 3. Here 1 passes and -2 fails, so it must
  // end at 2 with -4 never looked at.
  checked = 0;
  auto failed = check_request_list(std::vector<int>{1, -2, 3, -4}, check);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "bad -2");
  EXPECT_EQ(checked, 2);

  checked = 0;
  auto empty = check_request_list(std::vector<int>{}, check);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(checked, 0);
}

TEST(RequestLists, EdgeTypesKeepOrderAndReportTheFirstRefusal) {
  auto ok = validate_edge_type_list({"knows", "likes"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"knows", "likes"}));
  auto refused = validate_edge_type_list({"knows", "", "likes", ""});
  ASSERT_FALSE(refused);
  // Finding the prefix at position 0 is a starts-with test; it fixes the family of the error code
  // and leaves the rest open.
  EXPECT_EQ(refused.error().code().rfind("invalid_argument.engine.", 0), 0u);
  EXPECT_TRUE(validate_edge_type_list({}).has_value());
}

TEST(RequestLists, EmbeddingNarrowing) {
  // The largest finite float written as a double; it converts exactly, so it must be accepted.
  const double largest = 3.4028234663852886e38;
  // Too small is not an error: 1e-50 is far below the smallest subnormal float, about 1.4e-45, and
  // becomes 0.
  auto fits = narrow_embedding_to_f32(std::vector<double>{1.5, -2.25, largest, -largest, 1e-50});
  ASSERT_TRUE(fits);
  EXPECT_EQ((*fits)[0], 1.5f);
  EXPECT_EQ((*fits)[2], std::numeric_limits<float>::max());
  EXPECT_EQ((*fits)[4], 0.0f);
  ASSERT_TRUE(narrow_embedding_to_f32({}));
  EXPECT_TRUE(narrow_embedding_to_f32({})->empty());
  // 3.5e38 is an ordinary finite double but lies beyond the float range, so checking the input for
  // NaN and infinity alone would let it through.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     3.5e38, -3.5e38}) {
    EXPECT_FALSE(narrow_embedding_to_f32(std::vector<double>{1.0, bad})) << bad;
  }
}

TEST(RequestLists, EmbeddingNarrowingMatchesTheScalarConversionAtEveryPlace) {
  // Values are taken two at a time: every length around that step, every
  // value rounded as static_cast rounds it (halfway cases, subnormal
  // results, the largest float, -0.0), and a bad value at every place
  // refuses the whole list.
  const std::vector<double> awkward = {0.1, -0.0, 1.0000000596046448, 1.0000001788139343, 1e-45, 7e-46, -1.5e-39,
                                       3.4028234663852886e38, -3.4028234663852886e38, 1e-320, 16777217.0, 0.0};
  // The third value lies halfway between the largest float and the next power of two, where
  // rounding to nearest goes to infinity.
  const std::vector<double> bad = {std::nan(""), std::numeric_limits<double>::infinity(), 3.4028235677973366e38,
                                   -1e300};
  for (std::size_t length = 0; length <= 9; ++length) {
    std::vector<double> values(length);
    // Steps of 5 through 12 values do not repeat one within a list this short, and adding the
    // length moves the starting point. Length 2 takes indices 2 and 7, so each length pairs the
    // values differently.
    for (std::size_t i = 0; i < length; ++i) values[i] = awkward[(i * 5 + length) % awkward.size()];
    auto narrowed = narrow_embedding_to_f32(values);
    ASSERT_TRUE(narrowed) << length;
    ASSERT_EQ(narrowed->size(), length);
    for (std::size_t i = 0; i < length; ++i) {
      const float expected = static_cast<float>(values[i]);
      // The bytes are compared because == treats -0.0 and 0.0 as equal and would miss a lost sign.
      ASSERT_EQ(std::memcmp(&(*narrowed)[i], &expected, sizeof expected), 0) << length << " at " << i;
    }
    for (std::size_t at = 0; at < length; ++at) {
      for (const double b : bad) {
        // A fresh copy holds exactly one bad value, so a refusal can only come from that place, be
        // it either half of a pair or the odd element at the end.
        std::vector<double> with_bad = values;
        with_bad[at] = b;
        ASSERT_FALSE(narrow_embedding_to_f32(with_bad)) << length << " at " << at << ": " << b;
      }
    }
  }
}

}  // namespace
}  // namespace velmor::executor
