#pragma once
// Recognises JSON text that is already in the form the document records
// store: compact (no whitespace), object members in strictly ascending key
// byte order (no name repeated), numbers and strings exactly as
// json::write_value writes them, and within the document limits (depth,
// array length, encoded size). Such text reads into a tree and writes back
// unchanged, so import and export can copy it as it stands instead of
// building the tree.
//
// The check is conservative: a text it refuses may still be valid JSON (a
// string holding an escape, a number written another way, members out of
// order, a value past a limit); callers then take the ordinary road of
// parsing, checking and writing the tree. Strings must be well-formed UTF-8,
// as the writer writes them, so accepted text is valid UTF-8 throughout.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::engine {

// Whether `text` is exactly one value in stored form, within the limits of
// a stored document. `scratch` is working space for number checks.
bool is_stored_form_json(std::string_view text, std::string& scratch);

// is_stored_form_json for a run of texts that mostly share one layout (the
// documents of one file): the same answers, text for text. Beside the full
// walk it keeps the layout of the last text it accepted: the bytes outside
// its strings and numbers, member names included, with a hole where each
// string or number value stood. A text whose bytes (already classified as
// for the full walk) match those runs, with a string in stored form at each
// string hole and a number in stored form at each number hole, would walk
// exactly as the accepted one did: the same containers, member names and
// element counts, each value of the kind the walk then judges alone. Any
// other text takes the full walk, and its layout is kept if it passes. After
// a run of texts that all missed, the check stops keeping layouts.
class StoredFormCheck {
 public:
  bool accepts(std::string_view text);

  // The layout kept: pieces of literal bytes, each followed by a hole (or
  // the text's end), their bytes in `bytes` one after another.
  struct Piece {
    // The first sixteen literal bytes as two words and the masks of those
    // that are the piece's, compared without a loop.
    std::array<std::uint64_t, 2> words;
    std::array<std::uint64_t, 2> masks;
    std::uint16_t offset;
    std::uint8_t size;
    std::uint8_t hole;  // 0: the end, 1: a string, 2: a number
  };
  static constexpr std::size_t kMaxPieces = 64;
  static constexpr std::size_t kMaxLiteralBytes = 1024;
  // Texts past this many bytes are walked in full.
  static constexpr std::size_t kMaxTextBytes = 4096;

 private:
  std::string scratch_;
  std::array<Piece, kMaxPieces> pieces_{};
  std::size_t piece_count_ = 0;  // 0: no layout kept
  std::uint32_t misses_ = 0;     // texts in a row the layout did not fit
  // Room for a word read past the last literal byte.
  std::array<char, kMaxLiteralBytes + 8> bytes_{};
};

// The byte classifiers the check runs on; each gives the same answers, and
// the fastest this CPU has is the one in use.
enum class StoredFormBytes : std::uint8_t { Portable, Sse2, Avx2 };

// For tests: whether this CPU runs a classifier, and the check with that one.
bool stored_form_bytes_supported(StoredFormBytes kind);
bool is_stored_form_json_with(StoredFormBytes kind, std::string_view text, std::string& scratch);

}  // namespace velmor::engine
