#pragma once
// StorageFormatError: the error of every storage byte codec (keys, rows,
// table files, WAL segments and records, manifests, snapshot containers...).
// `format` names the encoded structure ("internal_key"), `field` one of its
// fields. It owns nothing and reports no source.

#include <cstdint>
#include <string>
#include <variant>

#include "storage/base/static_text.h"
#include "storage/base/storage_error.h"
#include "storage/base/variant_error.h"

namespace velmor::storage {

class StorageFormatError final : public StorageError {
 public:
  struct InsufficientBytes {  // "{format} needs {needed} bytes; found {actual}"
    StaticText format{};
    std::uint64_t needed = 0;
    std::uint64_t actual = 0;
  };
  struct InvalidEscape {  // "{field} has invalid escape bytes"
    StaticText field{};
  };
  struct MissingTerminator {  // "{field} is not terminated"
    StaticText field{};
  };
  struct InvalidUtf8 {  // "{field} is not valid UTF-8"
    StaticText field{};
  };
  struct InvalidLength {  // "{field} length is invalid"
    StaticText field{};
  };
  struct InvalidValue {  // "{field} value is invalid"
    StaticText field{};
  };
  struct InvalidMagic {  // "{format} magic is invalid"
    StaticText format{};
  };
  struct InvalidVersion {  // "{format} version {version} is unsupported"
    StaticText format{};
    std::uint8_t version = 0;
  };
  struct PreV1Format {  // "{format} version {version} is pre-V1"
    StaticText format{};
    std::uint32_t version = 0;
  };
  struct FutureFormat {  // "{format} version {version} is newer than supported version {max_supported}"
    StaticText format{};
    std::uint32_t version = 0;
    std::uint32_t max_supported = 0;
  };
  struct InvalidBool {  // "{field} has invalid boolean byte {value}"
    StaticText field{};
    std::uint8_t value = 0;
  };
  struct ChecksumMismatch {  // "{format} checksum mismatch: expected 0x{expected:08x}, computed 0x{computed:08x}"
    StaticText format{};
    std::uint32_t expected = 0;
    std::uint32_t computed = 0;
  };
  struct UnsupportedFlags {  // "{format} flags 0x{flags:08x} are unsupported"
    StaticText format{};
    std::uint32_t flags = 0;
  };
  struct UnsupportedCompression {  // "{format} compression codec {codec} is unsupported"
    StaticText format{};
    std::uint8_t codec = 0;
  };
  struct CompressionFailed {  // "{format} compression failed"
    StaticText format{};
  };
  struct DecompressionFailed {  // "{format} decompression failed"
    StaticText format{};
  };
  struct InvalidTombstonePayload {  // "tombstone row must not carry {field}"
    StaticText field{};
  };
  struct InvalidStorageSpaceId {  // "storage space id 0x{raw:02x} is invalid"
    std::uint8_t raw = 0;
  };
  struct StorageReservedSpaceId {  // "storage space id 0x{raw:02x} is reserved for storage"
    std::uint8_t raw = 0;
  };
  struct InvalidSpace {  // "physical key space {reason}"
    StaticText reason{};
  };
  struct TrailingData {  // "{format} has {remaining} trailing bytes"
    StaticText format{};
    std::uint64_t remaining = 0;
  };

  using Variant = std::variant<InsufficientBytes, InvalidEscape, MissingTerminator, InvalidUtf8, InvalidLength,
                               InvalidValue, InvalidMagic, InvalidVersion, PreV1Format, FutureFormat, InvalidBool,
                               ChecksumMismatch, UnsupportedFlags, UnsupportedCompression, CompressionFailed,
                               DecompressionFailed, InvalidTombstonePayload, InvalidStorageSpaceId,
                               StorageReservedSpaceId, InvalidSpace, TrailingData>;

  VELMOR_STORAGE_ERROR_VARIANT_ACCESS(StorageFormatError)

  std::string message() const override;
  std::string debug_string() const override;

};

}  // namespace velmor::storage
