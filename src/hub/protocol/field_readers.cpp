/*
 * Gives the hub records one reader per kind of member, each taking the next value from a shared
 * decoder. The four identifier readers pass their rule to checked_text, so a broken rule and
 * malformed JSON both come back as a WireError. The integer readers hand the decoder an upper
 * limit, and the two narrow ones then cast the result.
 */
#include "hub/protocol/field_readers.h"

#include <vector>

#include "hub/protocol/identifiers.h"

namespace velmor::hub::protocol {

namespace {

// Reads a string and checks it with `rule`, whose error has message().
template <class Rule>
auto checked_text(WireDecoder& decoder, Rule&& rule) -> WireResult<typename decltype(rule(""))::value_type> {
  auto text = decoder.text();
  if (!text) return std::unexpected(std::move(text.error()));
  // The rule runs after the string has been taken, so a refused name is reported where reading
  // stopped, behind the string and not at its start.
  auto checked = rule(*text);
  if (!checked) return std::unexpected(decoder.error_after(checked.error().message()));
  return std::move(*checked);
}

}  // namespace

WireResult<std::string> read_dataset_name(WireDecoder& decoder) {
  return checked_text(decoder, [](std::string_view t) { return parse_dataset_name(t); });
}

WireResult<std::string> read_hub_branch_name(WireDecoder& decoder) {
  return checked_text(decoder, [](std::string_view t) { return parse_hub_branch_name(t); });
}

WireResult<ContentHash> read_content_hash(WireDecoder& decoder) {
  return checked_text(decoder, [](std::string_view t) { return parse_content_hash(t); });
}

WireResult<std::string> read_object_path(WireDecoder& decoder) {
  return checked_text(decoder, [](std::string_view t) { return parse_object_path(t); });
}

WireResult<std::string> read_text(WireDecoder& decoder) { return decoder.text(); }

WireResult<std::uint64_t> read_u64(WireDecoder& decoder) { return decoder.unsigned_integer(UINT64_MAX, kExpectU64); }

WireResult<std::uint32_t> read_u32(WireDecoder& decoder) {
  auto v = decoder.unsigned_integer(UINT32_MAX, kExpectU32);
  if (!v) return std::unexpected(std::move(v.error()));
  // The cast loses nothing as long as the decoder keeps to the limit: 4294967295 is the largest
  // value that fits.
  return static_cast<std::uint32_t>(*v);
}

WireResult<std::uint16_t> read_u16(WireDecoder& decoder) {
  auto v = decoder.unsigned_integer(UINT16_MAX, kExpectU16);
  if (!v) return std::unexpected(std::move(v.error()));
  // Relies on the limit in the same way, here 65535.
  return static_cast<std::uint16_t>(*v);
}

WireResult<bool> read_bool(WireDecoder& decoder) { return decoder.boolean(); }

WireResult<time::DateTime> read_date_time(WireDecoder& decoder) { return decoder.date_time(); }

WireResult<std::vector<std::string>> read_text_list(WireDecoder& decoder) {
  std::vector<std::string> out;
  // The list is built aside, so a failing element returns the error and no partial list.
  auto r = decoder.list([&]() -> WireResult<void> {
    auto t = decoder.text();
    if (!t) return std::unexpected(std::move(t.error()));
    out.push_back(std::move(*t));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace velmor::hub::protocol
