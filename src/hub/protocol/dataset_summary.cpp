/*
 * Reads one DatasetSummary from a decoder, or a whole listing page from a JSON body. Each record
 * pairs a field table with a switch, and the index given to the switch is the field's place in the
 * table, so the two must change together. parse_dataset_page opens the body and reads its items
 * with read_dataset_summary; the first failure drops the whole page.
 */
#include "hub/protocol/dataset_summary.h"

#include "hub/protocol/field_readers.h"

namespace velmor::hub::protocol {

namespace {

// The same keys in the same order as kDatasetSummaryKeys, which the card reader uses; a key added
// to one belongs in the other. The count also stands in the text of kSummaryShape.
constexpr std::array<FieldShape, 11> kSummaryFields = {{
    {"name"},
    {"description"},
    {"size_bytes"},
    {"downloads"},
    {"primitives"},
    {"tasks"},
    {"tags"},
    {"license"},
    {"default_branch"},
    {"last_updated"},
    {"badge", true, true},
}};
constexpr RecordShape kSummaryShape{"struct DatasetSummary", "struct DatasetSummary with 11 elements",
                                    kSummaryFields};

constexpr std::array<FieldShape, 4> kPageFields = {{{"total"}, {"offset"}, {"limit"}, {"items"}}};
constexpr RecordShape kPageShape{"struct PaginationEnvelope", "struct PaginationEnvelope with 4 elements",
                                 kPageFields};

WireResult<PrimitiveType> read_primitive(WireDecoder& d) { return read_enum<PrimitiveType>(d, kPrimitiveTypeNames); }
WireResult<DatasetBadge> read_badge(WireDecoder& d) { return read_enum<DatasetBadge>(d, kDatasetBadgeNames); }

}  // namespace

WireResult<DatasetSummary> read_dataset_summary(WireDecoder& decoder) {
  return read_record<DatasetSummary>(decoder, kSummaryShape, [&](DatasetSummary& s, std::size_t i) -> WireResult<void> {
    switch (i) {
      case 0: return read_into(decoder, s.name, read_dataset_name);
      case 1: return read_into(decoder, s.description, read_text);
      case 2: return read_into(decoder, s.size_bytes, read_u64);
      case 3: return read_into(decoder, s.downloads, read_u64);
      case 4: return read_list_into(decoder, s.primitives, read_primitive);
      case 5: return read_into(decoder, s.tasks, read_text_list);
      case 6: return read_into(decoder, s.tags, read_text_list);
      case 7: return read_into(decoder, s.license, read_text);
      case 8: return read_into(decoder, s.default_branch, read_hub_branch_name);
      case 9: return read_into(decoder, s.last_updated, read_date_time);
      // The badge alone goes through read_optional, so null leaves it empty.
      default: return read_optional(decoder, s.badge, read_badge);
    }
  });
}

WireResult<PaginationEnvelope<DatasetSummary>> parse_dataset_page(std::string_view body) {
  using Page = PaginationEnvelope<DatasetSummary>;
  return WireDecoder::decode_body<Page>(body, [](WireDecoder& d) {
    return read_record<Page>(d, kPageShape, [&](Page& p, std::size_t i) -> WireResult<void> {
      switch (i) {
        // The total, offset and limit are stored as sent; nothing here compares them with the
        // number of items.
        case 0: return read_into(d, p.total, read_u64);
        case 1: return read_into(d, p.offset, read_u64);
        case 2: return read_into(d, p.limit, read_u64);
        default: return read_list_into(d, p.items, read_dataset_summary);
      }
    });
  });
}

}  // namespace velmor::hub::protocol
