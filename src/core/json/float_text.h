#pragma once
// Shortest round-trip decimal text of floating-point numbers, in the two
// styles the system shows: the output style of result text and the style
// used when a message names a value.
//
// Both use the shortest digits that read back to the same value at the
// number's own width, and write a number in plain notation when the decimal
// exponent E of its first significant digit lies in a window (integral values
// end in ".0", values below 1 start "0." with leading zeros), otherwise as
// d[.ddd]e<exponent>.

#include <string>

namespace velmor::json {

// Output style: the window is [-5, 15] for 64-bit and [-6, 12] for 32-bit
// values, the exponent carries "+" or "-" (1e+16, 2.5e-7), zero is 0.0 or
// -0.0, and NaN and the infinities are written as null.
void append_float_output(std::string& out, double v);
void append_float_output(std::string& out, float v);

// Message style ("floating point `1.5`"): the window is [-5, 15], only a
// negative exponent carries a sign (1e16, 1.5e-7); NaN and the infinities
// read NaN, inf and -inf.
void append_float_message(std::string& out, double v);

}  // namespace velmor::json
