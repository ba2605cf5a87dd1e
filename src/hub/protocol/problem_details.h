/*
 * Pairs each hub error code with its catalogue text and carries a decoded error body, in which an
 * unknown code survives as text.
 */
#pragma once
// The hub's error bodies (problem details with a stable error code) and its
// catalogue of 25 error codes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "hub/protocol/wire_decoder.h"

namespace velmor::hub::protocol {

// The values double as row numbers in the catalogue table, so they must stay contiguous from zero
// and in the same order as its rows.
enum class CatalogueCode : std::uint8_t {
  InputInvalidSlug,
  InputInvalidHash,
  InputInvalidParam,
  InputMalformedQuery,
  InputMalformedRange,
  InputRangeNotSatisfiable,
  InputUnsupportedMediaType,
  InputPayloadTooLarge,
  InputMethodNotAllowed,
  InputUriTooLong,
  ResourceNotFound,
  ResourceDatasetNotFound,
  ResourceRefNotFound,
  ResourceManifestNotFound,
  ResourceObjectNotFound,
  ResourceRefYanked,
  ResourceDatasetYanked,
  IntegrityManifestObjectMissing,
  LimitsRateLimited,
  ServerMetadataDbUnavailable,
  ServerObjectStoreUnavailable,
  ServerOverloaded,
  ServerInternal,
  TelemetryPayloadRejected,
  TelemetryDisabled,
};

struct CatalogueEntry {
  CatalogueCode code;
  std::string_view code_text;
  std::uint16_t http_status;
  std::string_view title;
  std::optional<std::string_view> hint;
};

// A catalogue code, or a code this build does not know, kept as received.
struct ApiErrorCode {
  // A default-constructed variant holds InputInvalidSlug, the first enumerator, so a fresh object
  // does not mean "no code".
  std::variant<CatalogueCode, std::string> value;
  // Compares the alternative first: a string that spells a catalogue code is not equal to that
  // code. parse_error_code avoids such strings by trying the catalogue first.
  bool operator==(const ApiErrorCode&) const = default;
};

struct ProblemDetails {
  std::string type;
  std::string title;
  // This is the number from the body. Parsing does not compare it with the catalogue's http_status
  // for the same code.
  std::uint16_t status = 0;
  std::optional<std::string> detail;
  std::optional<std::string> instance;
  ApiErrorCode error_code;
  std::optional<std::string> hint;
  std::optional<std::string> request_id;
  bool operator==(const ProblemDetails&) const = default;
};

std::span<const CatalogueEntry> api_error_catalogue();
const CatalogueEntry& catalogue_entry(CatalogueCode code);
ApiErrorCode parse_error_code(std::string_view text);
std::string_view api_error_code_info(const ApiErrorCode& code);
WireResult<ProblemDetails> parse_problem_details(std::string_view body);

}  // namespace velmor::hub::protocol
