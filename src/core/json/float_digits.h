#pragma once
// The shortest decimal digits of a 32-bit float: the decimal with the fewest
// significant digits that reads back to the same float, and of those the one
// nearest the float's exact value (ties to an even last digit). These are the
// digits std::to_chars gives; computing them here with one 64 x 32-bit
// product per bound and no data-dependent branch is several times faster,
// which matters where every embedding element of a stored record is written
// as text.

#include <cstdint>

namespace velmor::json {

struct ShortestDecimal {
  std::uint32_t digits;  // no trailing zeros
  int exponent;          // the value is digits * 10^exponent
};

// For a finite, positive value (callers handle the sign, zero, NaN and the
// infinities).
ShortestDecimal shortest_f32(float value);

}  // namespace velmor::json
