#pragma once
// Keys of the control-plane rows. They begin with 0x01 followed by ASCII text
// and live only in the four control storage spaces, where no data row key is
// stored. A name inside a control key is a text component (u16 big-endian
// length, then the bytes).
//
// Branch names are at most 255 bytes, so the byte after 0x01 "branch:" in a
// branch record key is always 0x00; that keeps branch record keys apart from
// the fixed keys sharing the prefix ("branch:default", "branch:index", ...).
//
// The branch index is the "branch:index" row written when the database is
// created plus one "branch:index:" addition row per name added later, so that
// adding a branch writes one small row instead of the whole list again.

#include <string_view>

#include "engine/persistence/row_key.h"

namespace velmor::engine {

// Prefixes (0x01 included) of the parameterised keys.
inline constexpr std::string_view kBranchRecordKeyPrefix{"\x01" "branch:", 8};
inline constexpr std::string_view kPendingBranchKeyPrefix{"\x01" "branch:pending:", 16};
inline constexpr std::string_view kBranchIndexAdditionKeyPrefix{"\x01" "branch:index:", 14};
inline constexpr std::string_view kSpaceRecordKeyPrefix{"\x01" "space:", 7};
inline constexpr std::string_view kReservedSpaceKeyPrefix{"\x01" "space:reserved:", 16};
inline constexpr std::string_view kVectorIndexManifestKeyPrefix{"\x01" "vector:index-manifest:", 23};

// Branch catalog rows (BranchCatalogRows, control branch).
RowKey branch_record_key(std::string_view branch_name);
RowKey pending_branch_key(std::string_view branch_name);
RowKey default_branch_key();
RowKey branch_index_key();
RowKey branch_index_addition_key(std::string_view branch_name);
RowKey pending_branch_index_key();

// Per-branch control rows (BranchControlRows, the branch they describe).
RowKey space_record_key(std::string_view space);
RowKey reserved_space_key(std::string_view reserved_name);  // written for "_system_"
RowKey space_index_key();
RowKey vector_index_manifest_key(std::string_view space, std::string_view collection);

// Registry rows (RegistryRows, control branch).
RowKey storage_space_registry_key();
RowKey migrations_registry_key();
RowKey capabilities_registry_key();

// Identity and provenance rows (IdentityRows, control branch).
RowKey identity_key();
RowKey local_instance_identity_key();
RowKey remote_origin_key();

}  // namespace velmor::engine
