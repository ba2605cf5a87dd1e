/*
 * Decodes a hub's self-description into an InfoResponse and writes one out as JSON. Reading
 * follows kInfoFields and a switch over its indexes, while writing spells out the keys itself, so
 * a new or renamed field has to be changed in all of these places. Unknown keys are not stored in
 * the struct and so cannot reappear on writing.
 */
#include "hub/protocol/server_info.h"

#include <array>

#include "core/json/writer.h"
#include "hub/protocol/field_readers.h"

namespace velmor::hub::protocol {

namespace {

// The index of each key is its case number in parse_info_response and its position in the array
// form.
constexpr std::array<FieldShape, 9> kInfoFields = {{
    {"protocol_version"},
    {"server_implementation"},
    {"server_version"},
    {"hash_algorithm"},
    {"max_object_size_bytes"},
    {"max_manifest_size_bytes"},
    {"max_dataset_size_bytes"},
    {"supported_object_content_types"},
    {"telemetry_endpoint_enabled"},
}};
constexpr RecordShape kInfoShape{"struct InfoResponse", "struct InfoResponse with 9 elements", kInfoFields};

}  // namespace

WireResult<InfoResponse> parse_info_response(std::string_view body) {
  return WireDecoder::decode_body<InfoResponse>(body, [](WireDecoder& d) {
    return read_record<InfoResponse>(d, kInfoShape, [&](InfoResponse& r, std::size_t i) -> WireResult<void> {
      switch (i) {
        case 0: return read_into(d, r.protocol_version, read_text);
        case 1: return read_into(d, r.server_implementation, read_text);
        case 2: return read_into(d, r.server_version, read_text);
        // Spelled out because read_enum also needs the table of wire names. An algorithm missing
        // from that table fails the whole response instead of leaving the default Blake3 in place.
        case 3: {
          auto v = read_enum<HashAlgorithm>(d, kHashAlgorithmNames);
          if (!v) return std::unexpected(std::move(v.error()));
          r.hash_algorithm = *v;
          return {};
        }
        case 4: return read_into(d, r.max_object_size_bytes, read_u64);
        case 5: return read_into(d, r.max_manifest_size_bytes, read_u64);
        case 6: return read_into(d, r.max_dataset_size_bytes, read_u64);
        case 7: return read_into(d, r.supported_object_content_types, read_text_list);
        default: return read_into(d, r.telemetry_endpoint_enabled, read_bool);
      }
    });
  });
}

void write_info_response(std::string& out, const InfoResponse& info) {
  json::ObjectWriter o(out);
  json::write_string(o.key("protocol_version"), info.protocol_version);
  json::write_string(o.key("server_implementation"), info.server_implementation);
  json::write_string(o.key("server_version"), info.server_version);
  // The name written here has to match the one in kHashAlgorithmNames, or the output could not be
  // parsed again.
  json::write_string(o.key("hash_algorithm"), wire_name(info.hash_algorithm));
  json::write_u64(o.key("max_object_size_bytes"), info.max_object_size_bytes);
  json::write_u64(o.key("max_manifest_size_bytes"), info.max_manifest_size_bytes);
  json::write_u64(o.key("max_dataset_size_bytes"), info.max_dataset_size_bytes);
  json::ArrayWriter types(o.key("supported_object_content_types"));
  for (const auto& t : info.supported_object_content_types) json::write_string(types.element(), t);
  // The list and the object write to the same string, so the list must be closed before the next
  // key is asked for; otherwise that key would land inside the list.
  types.finish();
  json::write_bool(o.key("telemetry_endpoint_enabled"), info.telemetry_endpoint_enabled);
  o.finish();
}

}  // namespace velmor::hub::protocol
