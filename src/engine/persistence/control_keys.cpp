/*
 * Builds control row keys by two routes. fixed_key puts the 0x01 byte in front of its text itself,
 * while the keys that carry names start from a prefix constant already containing that byte and
 * add each name as a length-prefixed component. Mixing the routes would double or drop the leading
 * byte.
 */
#include "engine/persistence/control_keys.h"

#include "engine/persistence/key_components.h"

namespace velmor::engine {
namespace {

RowKey fixed_key(std::string_view text) {
  RowKey key;
  // The extra 1 is the leading byte: "branch:default" has 14 characters and gives a 15-byte key.
  key.reserve(1 + text.size());
  key.push_back(0x01);
  append_raw(key, text);
  return key;
}

RowKey prefixed_name_key(std::string_view prefix, std::string_view name, std::string_view invariant) {
  RowKey key;
  // For the branch "main" this is 8 prefix bytes plus 2 length bytes plus 4 name bytes: 0x01
  // "branch:" 0x00 0x04 "main", 14 in all.
  key.reserve(prefix.size() + text_component_size(name));
  append_raw(key, prefix);
  append_text_component(key, name, invariant);
  return key;
}

// These texts state what callers must have checked beforehand; the builders here do no length
// check of their own.
constexpr std::string_view kBranchNameInvariant = "validated branch name length";
constexpr std::string_view kSpaceInvariant = "validated product space length";

}  // namespace

RowKey branch_record_key(std::string_view branch_name) {
  return prefixed_name_key(kBranchRecordKeyPrefix, branch_name, kBranchNameInvariant);
}

RowKey pending_branch_key(std::string_view branch_name) {
  return prefixed_name_key(kPendingBranchKeyPrefix, branch_name, kBranchNameInvariant);
}

RowKey branch_index_addition_key(std::string_view branch_name) {
  return prefixed_name_key(kBranchIndexAdditionKeyPrefix, branch_name, kBranchNameInvariant);
}

RowKey default_branch_key() { return fixed_key("branch:default"); }
RowKey branch_index_key() { return fixed_key("branch:index"); }
RowKey pending_branch_index_key() { return fixed_key("branch:pending-index"); }

RowKey space_record_key(std::string_view space) {
  return prefixed_name_key(kSpaceRecordKeyPrefix, space, kSpaceInvariant);
}

RowKey reserved_space_key(std::string_view reserved_name) {
  return prefixed_name_key(kReservedSpaceKeyPrefix, reserved_name, "validated reserved space length");
}

RowKey space_index_key() { return fixed_key("space:index"); }

// The length in front of each name keeps pairs apart: "ab" with "c" and "a" with "bc" would
// otherwise join to the same bytes.
RowKey vector_index_manifest_key(std::string_view space, std::string_view collection) {
  RowKey key;
  key.reserve(kVectorIndexManifestKeyPrefix.size() + text_component_size(space) + text_component_size(collection));
  append_raw(key, kVectorIndexManifestKeyPrefix);
  append_text_component(key, space, kSpaceInvariant);
  append_text_component(key, collection, "validated collection name length");
  return key;
}

RowKey storage_space_registry_key() { return fixed_key("registry:storage-spaces"); }
RowKey migrations_registry_key() { return fixed_key("registry:migrations"); }
RowKey capabilities_registry_key() { return fixed_key("registry:capabilities"); }

RowKey identity_key() { return fixed_key("identity"); }
RowKey local_instance_identity_key() { return fixed_key("identity:local-instance"); }
RowKey remote_origin_key() { return fixed_key("provenance:remote-origin"); }

}  // namespace velmor::engine
