/*
 * Decodes a yanked-list body using one shape table and one switch per record. The shape gives each
 * key an index, and the switch case for that index reads the value into its member. A failure at
 * any depth, even inside one item, is returned as the error in place of the list.
 */
#include "hub/protocol/yanked_list.h"

#include <array>

#include "hub/protocol/field_readers.h"

namespace velmor::hub::protocol {

namespace {

// The order fixes both the case numbers in parse_yanked_list and the order of values in the array
// form. No flags are set, so all three keys are required.
constexpr std::array<FieldShape, 3> kListFields = {{{"generated_at"}, {"total"}, {"items"}}};
constexpr RecordShape kListShape{"struct YankedList", "struct YankedList with 3 elements", kListFields};

constexpr std::array<FieldShape, 5> kEntryFields = {
    {{"dataset"}, {"branch"}, {"manifest_hash"}, {"yanked_at"}, {"reason"}}};
constexpr RecordShape kEntryShape{"struct YankedEntry", "struct YankedEntry with 5 elements", kEntryFields};

WireResult<YankedEntry> read_entry(WireDecoder& d) {
  return read_record<YankedEntry>(d, kEntryShape, [&](YankedEntry& e, std::size_t i) -> WireResult<void> {
    switch (i) {
      case 0: return read_into(d, e.dataset, read_dataset_name);
      case 1: return read_into(d, e.branch, read_hub_branch_name);
      case 2: return read_into(d, e.manifest_hash, read_content_hash);
      case 3: return read_into(d, e.yanked_at, read_date_time);
      // Index 4, the reason. read_enum needs the name table as well as the decoder, so its result
      // is unpacked here.
      default: {
        auto reason = read_enum<YankReason>(d, kYankReasonNames);
        if (!reason) return std::unexpected(std::move(reason.error()));
        e.reason = *reason;
        return {};
      }
    }
  });
}

}  // namespace

WireResult<YankedList> parse_yanked_list(std::string_view body) {
  return WireDecoder::decode_body<YankedList>(body, [](WireDecoder& d) {
    return read_record<YankedList>(d, kListShape, [&](YankedList& l, std::size_t i) -> WireResult<void> {
      switch (i) {
        case 0: return read_into(d, l.generated_at, read_date_time);
        case 1: return read_into(d, l.total, read_u64);
        default: return read_list_into(d, l.items, read_entry);
      }
    });
  });
}

}  // namespace velmor::hub::protocol
