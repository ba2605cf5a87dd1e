#include "core/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "core/json/base64.h"
#include "core/json/decimal_digits.h"
#include "core/json/float_text.h"
#include "core/json/plain_run.h"

namespace velmor::json {

namespace {


// Appends `text` between `open` (none when 0) plus `"` and `"` plus `close`
// (none when 0), with one size check and one copy of the text.
void append_quoted_plain(std::string& out, char open, std::string_view text, char close) {
  const std::size_t at = out.size();
  const std::size_t total = at + text.size() + 2 + (open != 0 ? 1 : 0) + (close != 0 ? 1 : 0);
  // The length comes from `total`, not from the size handed to the callback:
  // libstdc++ 12 hands over the grown capacity there when it reallocates.
  out.resize_and_overwrite(total, [&](char* p, std::size_t) {
    char* w = p + at;
    if (open != 0) *w++ = open;
    *w++ = '"';
    // An empty view may carry a null pointer, which memcpy must not see.
    if (!text.empty()) std::memcpy(w, text.data(), text.size());
    w += text.size();
    *w++ = '"';
    if (close != 0) *w = close;
    return total;
  });
}

void write_object(std::string& out, const Object& members, bool sort_keys) {
  const auto key_less = [](const Member* a, const Member* b) { return a->first < b->first; };
  ObjectWriter object(out);
  const bool in_order =
      !sort_keys || std::is_sorted(members.begin(), members.end(),
                                   [](const Member& a, const Member& b) { return a.first < b.first; });
  if (in_order) {
    for (const auto& [key, value] : members) write_value(object.key(key), value, sort_keys);
  } else {
    std::vector<const Member*> order;
    order.reserve(members.size());
    for (const auto& m : members) order.push_back(&m);
    std::stable_sort(order.begin(), order.end(), key_less);
    for (const Member* m : order) write_value(object.key(m->first), m->second, sort_keys);
  }
  object.finish();
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  const std::size_t plain = plain_run(text);
  if (plain == text.size()) {
    // Nothing to escape (keys, tags, most texts): quotes and text in one copy.
    append_quoted_plain(out, 0, text, 0);
    return;
  }
  out.reserve(out.size() + text.size() + 8);
  out.push_back('"');
  out.append(text.data(), plain);
  // From here on: one escaped byte, then the plain run after it.
  for (std::size_t i = plain; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char esc = kEscape[c];
    if (esc == 'u') {
      const char escaped[6] = {'\\', 'u', '0', '0', kEscapeHexDigits[c >> 4], kEscapeHexDigits[c & 0xF]};
      out.append(escaped, sizeof escaped);
    } else {
      const char escaped[2] = {'\\', esc};
      out.append(escaped, sizeof escaped);
    }
    ++i;
    const std::size_t run = plain_run(text.substr(i));
    out.append(text.data() + i, run);
    i += run;
  }
  out.push_back('"');
}

MemberKey::MemberKey(std::string_view text) : text_(text), plain_(plain_run(text) == text.size()) {}

void write_member_key(std::string& out, MemberKey key, bool first) {
  if (key.plain()) {
    write_plain_member_key(out, key.text(), first);
    return;
  }
  if (!first) out.push_back(',');
  write_string(out, key.text());
  out.push_back(':');
}

void write_u64(std::string& out, std::uint64_t v) {
  char buf[kLongestU64];
  out.append(buf, static_cast<std::size_t>(write_decimal(buf, v) - buf));
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_bool(std::string& out, bool v) { out.append(v ? "true" : "false"); }

void write_null(std::string& out) { out.append("null"); }

void write_f64(std::string& out, double v) { append_float_output(out, v); }

void write_f32(std::string& out, float v) { append_float_output(out, v); }

void write_base64_string(std::string& out, std::span<const std::uint8_t> bytes) {
  out.push_back('"');
  base64_append(out, bytes);
  out.push_back('"');
}

void write_value(std::string& out, const Value& v, bool sort_keys) {
  switch (v.kind()) {
    case Kind::Null: write_null(out); return;
    case Kind::Bool: write_bool(out, v.as_bool()); return;
    case Kind::U64: write_u64(out, v.as_u64()); return;
    case Kind::I64: write_i64(out, v.as_i64()); return;
    case Kind::F64: write_f64(out, v.as_f64()); return;
    case Kind::String: write_string(out, v.as_string()); return;
    case Kind::Array: {
      ArrayWriter array(out);
      for (const auto& item : v.as_array()) write_value(array.element(), item, sort_keys);
      array.finish();
      return;
    }
    case Kind::Object: write_object(out, v.as_object(), sort_keys); return;
  }
}

}  // namespace velmor::json
