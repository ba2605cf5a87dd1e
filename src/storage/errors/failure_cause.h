#pragma once
// What a storage failure says about its cause, in terms a user can act on:
// the operating system refused the disk (no space, no permission, a
// read-only file system, a device error), or stored bytes failed their
// checks (damage). The engine chooses its error code and message from it;
// the storage API error keeps the whole chain as its source.

#include <cstdint>
#include <optional>
#include <string>

#include "storage/base/storage_error.h"

namespace velmor::storage {

enum class FailureCauseKind : std::uint8_t {
  // Stored bytes failed their checks (checksum, magic, lengths, values), an
  // object did not decode, or an object a manifest names is gone. Never
  // worth retrying: the same bytes fail the same way.
  Damage = 0,
  NoSpace = 1,           // ENOSPC, EDQUOT
  PermissionDenied = 2,  // EACCES, EPERM, EROFS
  Io = 3,                // any other refusal of the backend
};

struct FailureCause {
  FailureCauseKind kind = FailureCauseKind::Io;
  // The most telling text of the chain: the outermost error whose display
  // still shows the root cause, so it names the object or file and, for a
  // refusal of the operating system, its reason.
  std::string text;
};

// The cause found along `error` and its sources; none when the chain holds
// neither damage nor a backend failure.
std::optional<FailureCause> failure_cause(const StorageError& error);

}  // namespace velmor::storage
