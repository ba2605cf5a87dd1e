/*
 * Builds the byte keys that bound ordered scans, either by stepping past a prefix or a key, or by
 * writing a length header and padding the text after it. The results are fresh buffers, so the
 * caller's key is left untouched.
 */
#include "engine/persistence/scan_bounds.h"

#include <string>

#include "core/panic.h"
#include "engine/persistence/key_components.h"

namespace velmor::engine {

storage::Bytes key_prefix_successor(storage::BytesView prefix) {
  storage::Bytes out(prefix.begin(), prefix.end());
  while (!out.empty()) {
    if (out.back() != 0xFF) {
      ++out.back();
      return out;
    }
    // A last byte of 0xFF cannot grow without wrapping to 0x00, so the carry moves left: 01 41 FF
    // becomes 01 42.
    out.pop_back();
  }
  return storage::Bytes{0xFF};
}

storage::Bytes key_prefix_successor_copy(storage::BytesView prefix) { return key_prefix_successor(prefix); }

storage::Bytes key_successor(storage::BytesView key) {
  storage::Bytes out;
  out.reserve(key.size() + 1);
  out.assign(key.begin(), key.end());
  out.push_back(0x00);
  return out;
}

storage::Bytes key_with_component_length(storage::BytesView key, std::size_t length) {
  if (length > kMaxTextComponentBytes) panic("text components are at most u16 bytes long");
  storage::Bytes out;
  out.reserve(key.size() + 2 + length);
  out.assign(key.begin(), key.end());
  append_u16_be(out, static_cast<std::uint16_t>(length));
  return out;
}

storage::Bytes padded_component_key(storage::BytesView key, std::size_t width, storage::BytesView component,
                                    std::uint8_t fill) {
  storage::Bytes out = key_with_component_length(key, width);
  append_raw(out, component);
  // Both sizes are unsigned, so subtracting first with width 4 and 6 component bytes would wrap to
  // a huge count.
  if (component.size() < width) out.insert(out.end(), width - component.size(), fill);
  return out;
}

}  // namespace velmor::engine
