// all_finite_f32 against std::isfinite value by value: one special value at
// every place of lists of every length around the four-value steps (so that
// the steps, the tail after them and the seams between them are all
// covered), among awkward finite neighbours.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/finite_floats.h"

namespace velmor {
namespace {

bool reference(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

TEST(AllFiniteF32, AgreesWithIsfiniteAtEveryPlace) {
  using limits = std::numeric_limits<float>;
  // Finite values whose bits come close to the special exponent, or are
  // otherwise odd: the largest floats, subnormals, both zeros.
  const std::vector<float> finite = {0.0f,          -0.0f,          limits::max(),     -limits::max(),
                                     limits::denorm_min(), -limits::denorm_min(), limits::min(), 0.1f,
                                     std::bit_cast<float>(0x7F7FFFFFu), std::bit_cast<float>(0xFF000001u)};
  const std::vector<float> special = {limits::infinity(), -limits::infinity(), limits::quiet_NaN(),
                                      -limits::quiet_NaN(), std::bit_cast<float>(0x7F800001u),  // signalling NaN
                                      std::bit_cast<float>(0xFFFFFFFFu)};
  for (std::size_t length = 0; length <= 13; ++length) {
    std::vector<float> values(length);
    for (std::size_t i = 0; i < length; ++i) values[i] = finite[i % finite.size()];
    ASSERT_TRUE(all_finite_f32(values)) << "length " << length;
    for (std::size_t at = 0; at < length; ++at) {
      for (const float bad : special) {
        std::vector<float> with_bad = values;
        with_bad[at] = bad;
        ASSERT_EQ(all_finite_f32(with_bad), reference(with_bad)) << "length " << length << " at " << at;
        ASSERT_FALSE(all_finite_f32(with_bad));
      }
    }
  }
}

TEST(AllFiniteF32, ViewsThatDoNotStartAlignedOrEndOnAStep) {
  // A view into the middle of a list (as an import views its cells).
  std::vector<float> values(40, 1.5f);
  values[37] = std::numeric_limits<float>::infinity();
  for (std::size_t from = 0; from < 8; ++from) {
    for (std::size_t to = from; to <= values.size(); ++to) {
      const std::span<const float> view(values.data() + from, to - from);
      ASSERT_EQ(all_finite_f32(view), to <= 37) << from << ".." << to;
    }
  }
}

}  // namespace
}  // namespace velmor
