#pragma once
// The byte classes the stored-form JSON check needs, found for 64 bytes at
// a time: where the quotes stand, and whether any byte is one that stored
// form never holds anywhere (a backslash or a control byte) or one that
// needs a UTF-8 check (a byte of 0x80 or above).
//
// Stored form has no escapes, so every quote opens or closes a string and
// the quote bits alone give every string's span; the check then walks the
// text's skeleton and steps over each string in one move.
//
// Three classifiers give the same answers: a portable one (eight bytes in a
// word), SSE2 (always on x86-64) and AVX2 (picked at run time when the CPU
// has it).

#include <cstddef>
#include <cstdint>

namespace velmor::engine::stored_form {

inline constexpr std::size_t kBlockBytes = 64;

struct BlockClasses {
  // A backslash or a byte below 0x20 was seen; classification stops at the
  // first block that holds one and the other fields are then unset.
  bool escape_or_control = false;
  // The first block holding a byte of 0x80 or above, or the block count.
  std::size_t first_wide_block = 0;
};

// Classifies the `blocks` blocks of 64 bytes at `bytes`: bit i of
// quotes[b] is set when byte 64 * b + i is a quote.
using ClassifyBlocks = BlockClasses (*)(const char* bytes, std::size_t blocks, std::uint64_t* quotes);

BlockClasses classify_blocks_portable(const char* bytes, std::size_t blocks, std::uint64_t* quotes);
#if defined(__x86_64__)
BlockClasses classify_blocks_sse2(const char* bytes, std::size_t blocks, std::uint64_t* quotes);
BlockClasses classify_blocks_avx2(const char* bytes, std::size_t blocks, std::uint64_t* quotes);
#endif

}  // namespace velmor::engine::stored_form
