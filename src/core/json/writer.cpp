#include "core/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "core/json/base64.h"
#include "core/json/float_text.h"

namespace velmor::json {

namespace {

// For each byte: 0 when it is copied as it is, otherwise the letter of its
// short escape, or 'u' for the \u00XX form.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

constexpr char kHexLower[] = "0123456789abcdef";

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
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char esc = kEscape[static_cast<unsigned char>(text[i])];
    if (esc == 0) continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    out.push_back('\\');
    if (esc == 'u') {
      const auto c = static_cast<unsigned char>(text[i]);
      out.append("u00");
      out.push_back(kHexLower[c >> 4]);
      out.push_back(kHexLower[c & 0xF]);
    } else {
      out.push_back(esc);
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

void write_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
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
