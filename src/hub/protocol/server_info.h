#pragma once
// A hub's description of itself (GET /v1/info), read and written back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hub/protocol/wire_decoder.h"
#include "hub/protocol/wire_enums.h"

namespace velmor::hub::protocol {

struct InfoResponse {
  std::string protocol_version;
  std::string server_implementation;
  std::string server_version;
  HashAlgorithm hash_algorithm = HashAlgorithm::Blake3;
  std::uint64_t max_object_size_bytes = 0;
  std::uint64_t max_manifest_size_bytes = 0;
  std::uint64_t max_dataset_size_bytes = 0;
  std::vector<std::string> supported_object_content_types;
  bool telemetry_endpoint_enabled = false;
  bool operator==(const InfoResponse&) const = default;
};

WireResult<InfoResponse> parse_info_response(std::string_view body);
// One object with the nine keys in declaration order.
void write_info_response(std::string& out, const InfoResponse& info);

}  // namespace velmor::hub::protocol
