// Lists checked as a whole: the first failing element fails the list, and
// embedding cells narrowed to 32-bit floats.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "executor/validation/request_lists.h"

namespace velmor::executor {
namespace {

TEST(RequestLists, FirstFailingElementWinsAndLaterOnesAreNotChecked) {
  int checked = 0;
  auto check = [&checked](int v) -> std::expected<int, std::string> {
    ++checked;
    if (v < 0) return std::unexpected("bad " + std::to_string(v));
    return v * 2;
  };
  auto ok = check_request_list(std::vector<int>{1, 2, 3}, check);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<int>{2, 4, 6}));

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
  EXPECT_EQ(refused.error().code().rfind("invalid_argument.engine.", 0), 0u);
  EXPECT_TRUE(validate_edge_type_list({}).has_value());
}

TEST(RequestLists, EmbeddingNarrowing) {
  const double largest = 3.4028234663852886e38;
  auto fits = narrow_embedding_to_f32(std::vector<double>{1.5, -2.25, largest, -largest, 1e-50});
  ASSERT_TRUE(fits);
  EXPECT_EQ((*fits)[0], 1.5f);
  EXPECT_EQ((*fits)[2], std::numeric_limits<float>::max());
  EXPECT_EQ((*fits)[4], 0.0f);
  ASSERT_TRUE(narrow_embedding_to_f32({}));
  EXPECT_TRUE(narrow_embedding_to_f32({})->empty());
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     3.5e38, -3.5e38}) {
    EXPECT_FALSE(narrow_embedding_to_f32(std::vector<double>{1.0, bad})) << bad;
  }
}

}  // namespace
}  // namespace velmor::executor
