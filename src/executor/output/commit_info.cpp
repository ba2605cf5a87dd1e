/*
 * Writes a commit as one JSON object in a single bounded append: longest_text gives the room,
 * write_to fills it through a cursor, and write joins the two.
 */
#include "executor/output/commit_info.h"

namespace velmor::executor {

namespace {

constexpr std::string_view kShape =
    R"({"version":,"timestamp":,"committed_at":,"durability":"","put_count":,"delete_count":})";

}  // namespace

std::size_t CommitInfo::longest_text() const {
  // Five numbers are counted: version, timestamp, committed_at and the two counts. An absent
  // committed_at writes null, which fits in a number's room. A key added to write_to must also go
  // into kShape, or the bound falls short.
  return kShape.size() + engine::durability_name(durability).size() + 5 * json::kLongestU64;
}

void CommitInfo::write_to(json::TextCursor& text) const {
  text.literal(R"({"version":)");
  text.u64(version);
  text.literal(R"(,"timestamp":)");
  text.u64(timestamp);
  text.literal(R"(,"committed_at":)");
  if (committed_at) {
    text.u64(*committed_at);
  } else {
    text.literal("null");
  }
  // The durability names are identifiers, copied without escaping.
  text.literal(R"(,"durability":")");
  text.raw(engine::durability_name(durability));
  text.literal(R"(","put_count":)");
  text.u64(put_count);
  text.literal(R"(,"delete_count":)");
  text.u64(delete_count);
  text.literal("}");
}

void CommitInfo::write(std::string& out) const {
  json::append_bounded(out, longest_text(), [&](json::TextCursor& text) { write_to(text); });
}

}  // namespace velmor::executor
