/*
 * Appends leaf values as text to the caller's string, so the header's templates can nest them in
 * place without temporaries of their own. The text overloads share one escaper, numbers and flags
 * are written bare, and identifiers and errors supply their own text.
 */
#include "storage/base/debug_writer.h"

#include "storage/base/hex_text.h"

namespace velmor::storage {

void append_quoted_debug(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    // As unsigned char, bytes from 0x80 up fail the control test below and pass through unchanged,
    // so UTF-8 text survives. A signed char would make them negative, and they would be escaped.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          out += hex_fixed(c, 2);
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_debug(std::string& out, std::string_view text) { append_quoted_debug(out, text); }
void append_debug(std::string& out, const std::string& text) { append_quoted_debug(out, text); }
void append_debug(std::string& out, StaticText text) { append_quoted_debug(out, text.view()); }
void append_debug(std::string& out, std::uint64_t value) { out += std::to_string(value); }
void append_debug(std::string& out, std::uint32_t value) { out += std::to_string(value); }
// to_string promotes the byte to int, so 65 prints as 65 and not as the letter A.
void append_debug(std::string& out, std::uint8_t value) { out += std::to_string(value); }
void append_debug(std::string& out, bool value) { out += value ? "true" : "false"; }
void append_debug(std::string& out, const BranchId& id) { out += id.debug_string(); }
void append_debug(std::string& out, CommitVersion v) { out += v.debug_string(); }
void append_debug(std::string& out, Timestamp t) { out += t.debug_string(); }
void append_debug(std::string& out, StorageSpaceId s) { out += s.debug_string(); }
void append_debug(std::string& out, const DatabaseId& id) { out += database_id_text(id); }
void append_debug(std::string& out, const StorageError& error) { out += error.debug_string(); }

void append_debug(std::string& out, const SharedError& error) {
  if (!error) {
    out += "None";
    return;
  }
  out += "Some(";
  out += error->debug_string();
  out += ')';
}

}  // namespace velmor::storage
