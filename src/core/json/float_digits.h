#pragma once
// The shortest decimal digits of a 32-bit float: the decimal with the fewest
// significant digits that reads back to the same float, and of those the one
// nearest the float's exact value (ties to an even last digit). These are the
// digits std::to_chars gives; computing them here with one 64 x 32-bit
// product per bound and no data-dependent branch is several times faster,
// which matters where every embedding element of a stored record is written
// as text.

#include <cstddef>
#include <cstdint>

namespace velmor::json {

struct ShortestDecimal {
  std::uint32_t digits;  // no trailing zeros
  int exponent;          // the value is digits * 10^exponent
};

// For a finite, positive value (callers handle the sign, zero, NaN and the
// infinities).
ShortestDecimal shortest_f32(float value);

// shortest_f32 of the magnitude of each value, several at once where the
// CPU has the vector instructions for it (chosen at run time); values whose
// magnitude is zero, infinite or NaN answer {0, 0}.
void shortest_f32_many(const float* values, std::size_t count, ShortestDecimal* out);
// The same one value at a time, whatever the CPU: what tests hold the
// vector road to.
void shortest_f32_many_portable(const float* values, std::size_t count, ShortestDecimal* out);

}  // namespace velmor::json
