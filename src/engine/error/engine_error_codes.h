#pragma once
// The engine's error codes: which of the nine kinds each registered code
// belongs to, and the descriptor (class, retry policy, commit outcome,
// summary, suggested fix, details schema) that follows from a code and its
// kind. Everything here is static data; lookups allocate nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/error_vocabulary.h"

namespace velmor::engine {

enum class EngineErrorKind : std::uint8_t {
  InvalidInput,
  NotFound,
  Conflict,
  Unavailable,
  AmbiguousCommit,
  IncompatibleLayout,
  Corruption,
  Closed,
  Internal,
};

// Static description of one code. Every view points at static text except
// `code` and `docs_slug`, which view the code the descriptor was made for.
struct ErrorDescriptor {
  std::string_view code;
  std::string_view summary;
  std::string_view suggested_fix;
  std::string_view docs_slug;  // always equal to code
  std::string_view details_schema;
  ErrorClass error_class{};
  RetryPolicy retry_policy{};
  CommitOutcome commit_outcome{};

  // The descriptor of `code` under `kind`; defined for any text and kind.
  static ErrorDescriptor for_code(std::string_view code, EngineErrorKind kind);
};

// One record of the kind registry: a list of codes sharing a kind.
struct EngineErrorKindRecord {
  std::span<const std::string_view> codes;
  EngineErrorKind kind{};
};

// The 13 records of the kind registry in their fixed order (158 codes).
std::span<const EngineErrorKindRecord> engine_error_kind_registry();

// The kind of a registered code (exact, case-sensitive), or none.
std::optional<EngineErrorKind> engine_error_kind_from_code(std::string_view code);

// The descriptor of a registered engine code, or none for any other text.
// The descriptor's code views the registry's own static copy of the code.
std::optional<ErrorDescriptor> lookup_engine_error_code(std::string_view code);

}  // namespace velmor::engine
