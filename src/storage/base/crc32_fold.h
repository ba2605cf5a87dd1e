#pragma once
// The CRC-32 every stored format ends with: the reflected IEEE 802.3
// polynomial with zlib's conventions (start value 0, inverted in and out), so
// crc32_portable(0, "123456789") is 0xCBF43926 exactly as zlib's crc32.
//
// Interchangeable implementations: zlib's table code, which runs anywhere,
// carry-less multiply folding (PCLMULQDQ with SSE4.1), several times faster
// on the large table objects and frames the workers write, and the same
// folding two lanes to a register (VPCLMULQDQ with AVX2), faster again on
// runs of a few hundred bytes and more (every data block a read checks). crc32_update
// in byte_io.h picks one at run time; both are exposed here so tests can hold
// them to the same values on machines that have the instructions.

#include <cstddef>
#include <cstdint>

#include "storage/base/bytes.h"

namespace velmor::storage {

// Continues a running CRC-32 (start from 0) with zlib.
std::uint32_t crc32_portable(std::uint32_t crc, BytesView bytes);

// The same values a byte at a time from one 256-entry table: for runs too
// short to pay for zlib's setup (a record's 4-byte length field).
std::uint32_t crc32_bytewise(std::uint32_t crc, BytesView bytes);

// Below this many bytes crc32_update takes crc32_bytewise.
inline constexpr std::size_t kCrc32BytewiseBelow = 16;

// True when this CPU has PCLMULQDQ and SSE4.1 (and the build targets x86-64).
bool crc32_folding_supported();

// The same values through carry-less multiply folding; call only when
// crc32_folding_supported() is true.
std::uint32_t crc32_folded(std::uint32_t crc, BytesView bytes);

// True when crc32_folding_supported() and this CPU has VPCLMULQDQ and AVX2.
bool crc32_wide_folding_supported();

// The same values folding 256-bit registers (short runs go to crc32_folded);
// call only when crc32_wide_folding_supported() is true.
std::uint32_t crc32_folded_wide(std::uint32_t crc, BytesView bytes);

}  // namespace velmor::storage
