#pragma once
// Writing a record whose longest text is known before it is written: room
// for the longest is made once, and the pieces go in through a cursor that
// checks no size of its own. The answers of the point commands (a put's
// write result, a get's value) are written this way; a piece-by-piece writer
// spends more on its size checks and calls than on the bytes.
//
//   json::append_bounded(out, 40 + json::kLongestU64, [&](json::TextCursor& text) {
//     text.literal(R"({"version":)");
//     text.u64(version);
//     text.literal("}");
//   });
//
// The bound must cover every byte the fill writes: a fill that writes more
// overruns the buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/json/base64.h"
#include "core/json/decimal_digits.h"

namespace velmor::json {

class TextCursor {
 public:
  explicit TextCursor(char* at) : at_(at) {}

  // A literal's bytes, its length known while compiling.
  template <std::size_t N>
  void literal(const char (&text)[N]) {
    std::memcpy(at_, text, N - 1);
    at_ += N - 1;
  }
  // Bytes copied as they are: JSON text already formed, or a string's
  // contents known to need no escaping.
  void raw(std::string_view text) {
    if (!text.empty()) std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void u64(std::uint64_t v) { at_ = write_decimal(at_, v); }
  void boolean(bool v) {
    if (v) {
      literal("true");
    } else {
      literal("false");
    }
  }
  // Standard base64 with "=" padding, without quotes.
  void base64(std::span<const std::uint8_t> bytes) { at_ = base64_write(at_, bytes); }

  char* at() const { return at_; }

 private:
  char* at_;
};

// Appends to `out` what `fill(TextCursor&)` writes, which is at most `most`
// bytes.
template <class Fill>
void append_bounded(std::string& out, std::size_t most, Fill&& fill) {
  const std::size_t at = out.size();
  // The length comes from the cursor, not from the size handed to the
  // callback: libstdc++ 12 hands over the grown capacity there when it
  // reallocates.
  out.resize_and_overwrite(at + most, [&](char* p, std::size_t) {
    TextCursor cursor(p + at);
    fill(cursor);
    return static_cast<std::size_t>(cursor.at() - p);
  });
}

}  // namespace velmor::json
