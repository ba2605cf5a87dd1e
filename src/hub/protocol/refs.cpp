/*
 * Decodes a single ref or a dataset's list of refs from a response body. Each record has a
 * constant shape, and the decoder reports each field by its index in that shape to a switch that
 * fills the matching member. The list reader hands its elements to read_ref_entry, and any error
 * ends the whole parse, so no partial result is returned.
 */
#include "hub/protocol/refs.h"

#include <array>

#include "hub/protocol/field_readers.h"

namespace velmor::hub::protocol {

namespace {

// The order fixes the case numbers in parse_ref and the positions when a ref arrives as an array.
constexpr std::array<FieldShape, 4> kRefFields = {{{"dataset"}, {"branch"}, {"manifest_hash"}, {"last_updated"}}};
constexpr RecordShape kRefShape{"struct Ref", "struct Ref with 4 elements", kRefFields};

// An entry has no dataset key, since the enclosing list names the dataset once. Its indexes are
// therefore one lower than those of a ref: branch is 0 here and 1 there.
constexpr std::array<FieldShape, 3> kRefEntryFields = {{{"branch"}, {"manifest_hash"}, {"last_updated"}}};
constexpr RecordShape kRefEntryShape{"struct RefEntry", "struct RefEntry with 3 elements", kRefEntryFields};

constexpr std::array<FieldShape, 3> kRefListFields = {{{"dataset"}, {"default_branch"}, {"refs"}}};
constexpr RecordShape kRefListShape{"struct RefList", "struct RefList with 3 elements", kRefListFields};

// Has the reader signature that read_list_into expects, so it can be passed by name and read one
// element of refs.
WireResult<RefEntry> read_ref_entry(WireDecoder& d) {
  return read_record<RefEntry>(d, kRefEntryShape, [&](RefEntry& e, std::size_t i) -> WireResult<void> {
    switch (i) {
      case 0: return read_into(d, e.branch, read_hub_branch_name);
      case 1: return read_into(d, e.manifest_hash, read_content_hash);
      default: return read_into(d, e.last_updated, read_date_time);
    }
  });
}

}  // namespace

WireResult<Ref> parse_ref(std::string_view body) {
  return WireDecoder::decode_body<Ref>(body, [](WireDecoder& d) {
    return read_record<Ref>(d, kRefShape, [&](Ref& r, std::size_t i) -> WireResult<void> {
      switch (i) {
        case 0: return read_into(d, r.dataset, read_dataset_name);
        case 1: return read_into(d, r.branch, read_hub_branch_name);
        case 2: return read_into(d, r.manifest_hash, read_content_hash);
        default: return read_into(d, r.last_updated, read_date_time);
      }
    });
  });
}

WireResult<RefList> parse_ref_list(std::string_view body) {
  return WireDecoder::decode_body<RefList>(body, [](WireDecoder& d) {
    return read_record<RefList>(d, kRefListShape, [&](RefList& l, std::size_t i) -> WireResult<void> {
      switch (i) {
        case 0: return read_into(d, l.dataset, read_dataset_name);
        case 1: return read_into(d, l.default_branch, read_hub_branch_name);
        default: return read_list_into(d, l.refs, read_ref_entry);
      }
    });
  });
}

}  // namespace velmor::hub::protocol
