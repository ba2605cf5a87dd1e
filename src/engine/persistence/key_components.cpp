/*
 * Writes a text component, testing its length before the cast to 16 bits, where a size of 65536
 * would become 0.
 */
#include "engine/persistence/key_components.h"

#include <string>

#include "core/panic.h"

namespace velmor::engine {

void append_text_component(storage::Bytes& out, std::string_view text, std::string_view invariant) {
  if (text.size() > kMaxTextComponentBytes) panic(std::string(invariant));
  append_u16_be(out, static_cast<std::uint16_t>(text.size()));
  append_raw(out, text);
}

}  // namespace velmor::engine
