#pragma once
// Telling a newer writer's object from a damaged one. An object whose version
// field is above what this build reads is reported as written by a newer
// version only when its CRC-32 trailer (the last four bytes, over every byte
// before them) holds; otherwise the version field is as likely a flipped bit
// as a newer writer, and the object is reported as failing its checksum, so
// that damage is never answered with advice to upgrade.

#include <cstdint>

#include "storage/base/bytes.h"
#include "storage/errors/storage_format_error.h"

namespace velmor::storage {

// `object` holds at least the four trailer bytes. Gives `FutureFormat`
// {version_format, version, max_supported} when the trailer holds, else
// `ChecksumMismatch` {checksum_format, stored, computed}.
StorageFormatError newer_format_or_damage(BytesView object, StaticText version_format, StaticText checksum_format,
                                          std::uint32_t version, std::uint32_t max_supported);

}  // namespace velmor::storage
