#include "executor/output/write_effect.h"

#include <array>

#include "executor/output/payload_writer.h"

namespace velmor::executor {

std::string_view wire_name(WriteEffectKind value) {
  static constexpr std::array<std::string_view, 5> kNames = {"created", "updated", "deleted",
                                                              "unchanged", "not_found"};
  return kNames[static_cast<std::size_t>(value)];
}

void WriteEffect::write(std::string& out) const {
  (void)RecordFields(out)
      .field("applied", applied)
      .field("kind", kind)
      .field("matched", matched)
      .field("affected_count", affected_count)
      .finish();
}

}  // namespace velmor::executor
