#pragma once
// The JSON an output value writes, for tests that compare it with a text.

#include <gtest/gtest.h>

#include <string>

namespace velmor::executor {

template <class T>
std::string json_of(const T& value) {
  std::string out;
  auto written = write_json(out, value);
  EXPECT_TRUE(written.has_value());
  return out;
}

}  // namespace velmor::executor
