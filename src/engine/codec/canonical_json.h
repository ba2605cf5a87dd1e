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

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::engine {

// Whether `text` is exactly one value in stored form, within the limits of
// a stored document. `scratch` is working space for number checks.
bool is_stored_form_json(std::string_view text, std::string& scratch);

// The byte classifiers the check runs on; each gives the same answers, and
// the fastest this CPU has is the one in use.
enum class StoredFormBytes : std::uint8_t { Portable, Sse2, Avx2 };

// For tests: whether this CPU runs a classifier, and the check with that one.
bool stored_form_bytes_supported(StoredFormBytes kind);
bool is_stored_form_json_with(StoredFormBytes kind, std::string_view text, std::string& scratch);

}  // namespace velmor::engine
