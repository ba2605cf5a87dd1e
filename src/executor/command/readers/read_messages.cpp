#include "executor/command/readers/read_messages.h"

#include <cstdint>

namespace velmor::executor::readers {

std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.empty()) return out;
  if (names.size() >= 3) out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> names) {
  std::string out = "unknown field `" + lossy_utf8(key) + "`, ";
  if (names.empty()) return out + "there are no fields";
  return out + "expected " + expected_names(names);
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  std::string out = "unknown variant `" + lossy_utf8(word) + "`, ";
  if (words.empty()) return out + "there are no variants";
  return out + "expected " + expected_names(words);
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

std::string invalid_type(const json::Value& found, std::string_view expected) {
  return "invalid type: " + json::describe_unexpected(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const json::Value& found, std::string_view expected) {
  return "invalid value: " + json::describe_unexpected(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string with_elements(std::string_view prefix, std::string_view name, std::size_t count) {
  std::string out(prefix);
  out += name;
  out += " with ";
  out += std::to_string(count);
  out += count == 1 ? " element" : " elements";
  return out;
}

std::string elements_in_sequence(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or the length of its
// maximal invalid subpart (at least 1) negated.
long utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    need = 2;
  } else if (lead == 0xED) {
    need = 2, hi = 0x9F;
  } else if (lead == 0xF0) {
    need = 3, lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return -1;
  }
  std::size_t k = i + 1;
  for (std::size_t n = 0; n < need; ++n, ++k) {
    if (k >= s.size()) return -static_cast<long>(k - i);
    const std::uint8_t b = byte(k);
    const std::uint8_t min = n == 0 ? lo : 0x80;
    const std::uint8_t max = n == 0 ? hi : 0xBF;
    if (b < min || b > max) return -static_cast<long>(k - i);
  }
  return static_cast<long>(need + 1);
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::size_t i = 0;
  // Fast path: most keys are plain valid text.
  while (i < bytes.size()) {
    const long n = utf8_sequence_at(bytes, i);
    if (n < 0) break;
    i += static_cast<std::size_t>(n);
  }
  if (i == bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, i));
  while (i < bytes.size()) {
    const long n = utf8_sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace velmor::executor::readers
