#pragma once
// UTF-8 validation that names the first bad sequence the way the import's
// key messages show it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velmor::executor::io {

struct Utf8Fault {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence (1 to 3); none when the text ends inside
  // an otherwise valid sequence.
  std::optional<std::size_t> error_length;
};

// None when `bytes` is valid UTF-8 (overlong forms, surrogates and code points
// past U+10FFFF are not).
std::optional<Utf8Fault> find_utf8_fault(std::span<const std::uint8_t> bytes);

// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::string describe_utf8_fault(const Utf8Fault& fault);

}  // namespace velmor::executor::io
