#pragma once
// How a branch's identity follows from its name. "default" has the all-zero
// identity (stored under sixteen 0x01 bytes); a name that is a UUID text is
// that UUID; any other name is the version 5 UUID (SHA-1) of its bytes in the
// RFC 4122 DNS namespace. Several texts can name one identity (one UUID in two
// spellings), so creating a branch must still check that its identity is free.

#include <optional>
#include <string_view>

#include "core/branch_id.h"

namespace velmor::engine {

inline constexpr std::string_view kDefaultBranchName = "default";

inline constexpr BranchId kDefaultBranchId{};  // sixteen 0x00 bytes
inline constexpr BranchId kDefaultStorageBranchId{BranchId::Bytes{
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}};
// The storage branch that holds every database-level control row.
inline constexpr BranchId kControlBranchId{BranchId::Bytes{0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0,
                                                           0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0}};

// Reads a UUID text in any of the accepted spellings: 32 hexadecimal digits;
// the 36-character hyphenated form; the hyphenated form in braces; the
// hyphenated form behind "urn:uuid:". Digits may be of either case.
std::optional<BranchId> parse_uuid_text(std::string_view text);

// The branch_id of a branch with this name.
BranchId derive_branch_id(std::string_view name);

// The storage branch of a branch identity: the identity itself, except that
// the all-zero identity is stored under sixteen 0x01 bytes.
BranchId storage_branch_id_for(const BranchId& branch_id);

// True when the identity is one the engine keeps for itself: all 0x00, all
// 0x01 (the default branch's storage) or all 0xF0 (the control branch).
bool is_reserved_branch_identity(const BranchId& id);

// False for "default"; otherwise true exactly when the name derives a reserved
// identity.
bool branch_name_aliases_reserved_id(std::string_view name);

}  // namespace velmor::engine
