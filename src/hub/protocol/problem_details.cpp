/*
 * Turns a hub error body into a ProblemDetails and ties its code text to a fixed catalogue of
 * codes, statuses, titles and hints. The decoder walks the record by kProblemFields and calls back
 * with a field index, which a switch maps to a member. The code string goes through
 * parse_error_code, which yields either a catalogue code or the received text. The lookups share
 * the constant table kCatalogue, whose row order must follow the CatalogueCode enumerators.
 */
#include "hub/protocol/problem_details.h"

#include <array>

#include "hub/protocol/field_readers.h"

namespace velmor::hub::protocol {

namespace {

using C = CatalogueCode;

// Row n must describe the enumerator with value n, because catalogue_entry indexes this table
// directly. For example ResourceNotFound has value 10 and sits in the eleventh row. Inserting a
// code in one place only would shift every later lookup to the wrong status and text. A nullopt
// hint means that the catalogue has no advice for that code.
constexpr std::array<CatalogueEntry, 25> kCatalogue = {{
    {C::InputInvalidSlug, "VELMOR-API-INPUT-INVALID-SLUG", 400, "Invalid identifier",
     "Slugs are lowercase ASCII letters/digits/hyphens; see protocol spec \u00a72.3."},
    {C::InputInvalidHash, "VELMOR-API-INPUT-INVALID-HASH", 400, "Invalid hash",
     "Hashes are of the form `blake3:<64-lowercase-hex>`; see protocol spec \u00a72.2."},
    {C::InputInvalidParam, "VELMOR-API-INPUT-INVALID-PARAM", 400, "Invalid query parameter", std::nullopt},
    {C::InputMalformedQuery, "VELMOR-API-INPUT-MALFORMED-QUERY", 400, "Malformed query parameter", std::nullopt},
    {C::InputMalformedRange, "VELMOR-API-INPUT-MALFORMED-RANGE", 400, "Malformed Range header",
     "Range header must be `bytes=<start>-<end>` per RFC 7233; multi-range and non-bytes units are not supported "
     "in V1."},
    {C::InputRangeNotSatisfiable, "VELMOR-API-INPUT-RANGE-NOT-SATISFIABLE", 416, "Range Not Satisfiable",
     "The requested byte range exceeds the object's size. The `Content-Range: bytes */<size>` response header "
     "tells you the true size."},
    {C::InputUnsupportedMediaType, "VELMOR-API-INPUT-UNSUPPORTED-MEDIA-TYPE", 415, "Unsupported Media Type",
     "The endpoint expects `Content-Type: application/json` per protocol spec \u00a73.8."},
    {C::InputPayloadTooLarge, "VELMOR-API-INPUT-PAYLOAD-TOO-LARGE", 413, "Request body too large", std::nullopt},
    {C::InputMethodNotAllowed, "VELMOR-API-INPUT-METHOD-NOT-ALLOWED", 405, "Method not allowed",
     "V1 read-only paths accept GET / HEAD / OPTIONS; V2 will add POST / PUT. See protocol spec \u00a77.2 for "
     "reserved-for-V2 methods."},
    {C::InputUriTooLong, "VELMOR-API-INPUT-URI-TOO-LONG", 414, "URI too long",
     "URL exceeds 2048 bytes. Trim query parameters or use pagination."},
    {C::ResourceNotFound, "VELMOR-API-RESOURCE-NOT-FOUND", 404, "Resource not found",
     "The request URL does not match any V1 endpoint. See protocol spec \u00a73 for the endpoint list."},
    {C::ResourceDatasetNotFound, "VELMOR-API-RESOURCE-DATASET-NOT-FOUND", 404, "Dataset not found",
     "Check spelling; see GET /v1/datasets for available datasets."},
    {C::ResourceRefNotFound, "VELMOR-API-RESOURCE-REF-NOT-FOUND", 404, "Ref not found",
     "Check dataset and branch; see GET /v1/datasets/<name>/refs."},
    {C::ResourceManifestNotFound, "VELMOR-API-RESOURCE-MANIFEST-NOT-FOUND", 404, "Manifest not found", std::nullopt},
    {C::ResourceObjectNotFound, "VELMOR-API-RESOURCE-OBJECT-NOT-FOUND", 404, "Object not found", std::nullopt},
    {C::ResourceRefYanked, "VELMOR-API-RESOURCE-REF-YANKED", 410, "Ref yanked",
     "Yanked refs no longer resolve. The underlying manifest and objects remain content-addressable by hash. See "
     "GET /v1/yanked."},
    {C::ResourceDatasetYanked, "VELMOR-API-RESOURCE-DATASET-YANKED", 410, "Dataset yanked", std::nullopt},
    {C::IntegrityManifestObjectMissing, "VELMOR-API-INTEGRITY-MANIFEST-OBJECT-MISSING", 422,
     "Manifest references missing object", "Server-side corruption. Please report at the hub's contact link."},
    {C::LimitsRateLimited, "VELMOR-API-LIMITS-RATE-LIMITED", 429, "Rate limit exceeded",
     "Wait per `Retry-After` and retry; see `X-RateLimit-*` headers."},
    {C::ServerMetadataDbUnavailable, "VELMOR-API-SERVER-METADATA-DB-UNAVAILABLE", 503, "Metadata service unavailable",
     "Retry with exponential backoff + jitter."},
    {C::ServerObjectStoreUnavailable, "VELMOR-API-SERVER-OBJECT-STORE-UNAVAILABLE", 502, "Object store unavailable",
     "Retry with exponential backoff + jitter."},
    {C::ServerOverloaded, "VELMOR-API-SERVER-OVERLOADED", 503, "Server overloaded",
     "The server is at concurrent-request capacity or in cost-emergency mode; retry after the `Retry-After` "
     "interval."},
    {C::ServerInternal, "VELMOR-API-SERVER-INTERNAL", 500, "Internal server error",
     "If this persists, report at the hub's contact link with the `request_id`."},
    {C::TelemetryPayloadRejected, "VELMOR-API-TELEMETRY-PAYLOAD-REJECTED", 400,
     "Telemetry payload contains disallowed fields",
     "Telemetry never includes dataset names, URLs, or paths. See protocol spec \u00a73.8."},
    {C::TelemetryDisabled, "VELMOR-API-TELEMETRY-DISABLED", 503, "Telemetry intake disabled",
     "This hub has telemetry intake disabled. `GET /v1/info` advertises `telemetry_endpoint_enabled: false` "
     "\u2014 well-behaved clients should not POST here."},
}};

// The position here is both the index handed to the switch in parse_problem_details and the
// element position when the record arrives as an array, so reordering means renumbering the cases.
// The entries flagged with two trues may be absent from an object and may be left off the end of
// an array; they are the same ones the switch reads with read_optional.
constexpr std::array<FieldShape, 8> kProblemFields = {{
    {"type"},
    {"title"},
    {"status"},
    {"detail", true, true},
    {"instance", true, true},
    {"error_code"},
    {"hint", true, true},
    {"request_id", true, true},
}};
// The first text is quoted when the body has the wrong type, the second when an array is too
// short, so its count has to follow kProblemFields.
constexpr RecordShape kProblemShape{"struct ProblemDetails", "struct ProblemDetails with 8 elements", kProblemFields};

}  // namespace

// The span views a constant table with static storage, so callers may keep it for the life of the
// program.
std::span<const CatalogueEntry> api_error_catalogue() { return kCatalogue; }

// The enumerator's value is used as the index with no search and no range check. The code must
// therefore be one of the named enumerators, not an arbitrary number cast to the type.
const CatalogueEntry& catalogue_entry(CatalogueCode code) { return kCatalogue[static_cast<std::size_t>(code)]; }

// Succeeds for every input. The comparison is exact and case-sensitive, so a catalogue text
// written in lower case is treated as an unknown code.
ApiErrorCode parse_error_code(std::string_view text) {
  for (const auto& entry : kCatalogue) {
    if (entry.code_text == text) return ApiErrorCode{entry.code};
  }
  // The text is copied because the view may point into a buffer that ends before the result does,
  // as it does in parse_problem_details.
  return ApiErrorCode{std::string(text)};
}

// Gives back the wire text for both alternatives, so it reverses parse_error_code. For a catalogue
// code the view points at static text; for an unknown one it points into the argument, and is
// valid only while that object lives unchanged.
std::string_view api_error_code_info(const ApiErrorCode& code) {
  if (const auto* known = std::get_if<CatalogueCode>(&code.value)) return catalogue_entry(*known).code_text;
  return std::get<std::string>(code.value);
}

WireResult<ProblemDetails> parse_problem_details(std::string_view body) {
  return WireDecoder::decode_body<ProblemDetails>(body, [](WireDecoder& d) -> WireResult<ProblemDetails> {
    ProblemDetails p;
    // The callback runs once for each field that is present, in the order of the body. An optional
    // field that is left out gets no call and stays nullopt in p.
    auto r = d.record(kProblemShape, [&](std::size_t i) -> WireResult<void> {
      switch (i) {
        case 0: return read_into(d, p.type, read_text);
        case 1: return read_into(d, p.title, read_text);
        case 2: return read_into(d, p.status, read_u16);
        case 3: return read_optional(d, p.detail, read_text);
        case 4: return read_optional(d, p.instance, read_text);
        case 5: {
          // A code outside the catalogue is not a decoding error; only a value that is no valid
          // string fails here. A newer hub can thus add codes without making its error bodies
          // unreadable.
          auto text = d.text();
          if (!text) return std::unexpected(std::move(text.error()));
          p.error_code = parse_error_code(*text);
          return {};
        }
        case 6: return read_optional(d, p.hint, read_text);
        default: return read_optional(d, p.request_id, read_text);
      }
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return p;
  });
}

}  // namespace velmor::hub::protocol
