#pragma once
// The blocking client of the hub's read-only HTTP API, version 1. One client
// owns one libcurl easy handle and runs every request on the caller's thread;
// the handle keeps its connections for reuse until the client is released.
// Redirects are never followed: a 3xx reply is a protocol violation. Every
// error reply is expected to carry a problem document, classified by status.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/rfc3339.h"
#include "hub/client/url.h"
#include "hub/protocol/content_hash.h"
#include "hub/protocol/dataset_card.h"
#include "hub/protocol/dataset_summary.h"
#include "hub/protocol/manifest.h"
#include "hub/protocol/problem_details.h"
#include "hub/protocol/refs.h"
#include "hub/protocol/server_info.h"
#include "hub/protocol/wire_enums.h"
#include "hub/protocol/yanked_list.h"

namespace velmor::hub::client {

// Whole seconds plus nanoseconds.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  static Duration from_millis(std::uint64_t ms) { return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1000000}; }
  bool operator==(const Duration&) const = default;
  auto operator<=>(const Duration&) const = default;
};

// "30s", "1.5s", "250ms", "0ns": the largest unit in which it is at least 1.
std::string format_duration(Duration d);

struct HubClientConfig {
  std::string user_agent = "velmorhub-client/0.1.0";
  Duration timeout{30, 0};
  Duration connect_timeout{10, 0};
  std::size_t pool_max_idle_per_host = 16;
};

struct HubClientError {
  enum class Kind : std::uint8_t {
    Network,
    Timeout,
    InvalidUrl,
    BadRequest,
    NotFound,
    Yanked,
    RangeNotSatisfiable,
    PayloadTooLarge,
    UnsupportedMediaType,
    RateLimited,
    MethodNotAllowed,
    ServiceUnavailable,
    ServerError,
    IntegrityMismatch,
    ProtocolViolation,
    Deserialize,
    SinkWrite,
  };
  Kind kind = Kind::Network;
  std::string message;        // Network/Deserialize/SinkWrite source, InvalidUrl/ProtocolViolation message
  bool retryable = false;     // Network
  Duration duration;          // Timeout after, RateLimited retry_after
  std::optional<Duration> retry_after;  // ServiceUnavailable
  std::uint16_t status = 0;   // ServiceUnavailable, ServerError
  std::uint64_t total_size = 0;         // RangeNotSatisfiable
  std::optional<protocol::ProblemDetails> problem;
  time::DateTime yanked_at;
  protocol::YankReason reason = protocol::YankReason::Other;
  std::string expected_hash, actual_hash;  // IntegrityMismatch
  std::string body_preview;                // Deserialize

  std::string display() const;
};

template <class T>
using HubResult = std::expected<T, HubClientError>;

// "503 Service Unavailable"; an unknown code is followed by "<unknown status code>".
std::string status_text(std::uint16_t status);
// At most the first 200 bytes as UTF-8 (invalid sequences replaced), with an
// ellipsis when the body is longer.
std::string body_preview(std::string_view body);
std::optional<Duration> parse_retry_after(std::string_view value);
std::optional<std::uint64_t> parse_content_range_total(std::string_view value);
// "yanked_at=<rfc3339>; reason=<wire string>".
std::optional<std::pair<time::DateTime, protocol::YankReason>> parse_yanked_detail(std::string_view detail);

struct HubRetryPolicy {
  Duration base_delay = Duration::from_millis(250);
  Duration max_delay{30, 0};
  std::uint32_t max_attempts = 5;
  bool no_jitter = false;
};

Duration backoff_delay(const HubRetryPolicy& policy, std::uint32_t attempt, std::optional<Duration> retry_after);

enum class DatasetSort : std::uint8_t { Downloads, Recent, Name, Size };
std::string_view wire_name(DatasetSort sort);

struct ListDatasetsQuery {
  std::optional<std::string> q;
  std::vector<std::string> tasks;
  std::vector<std::string> tags;
  std::vector<std::string> primitives;
  std::optional<std::string> license;
  std::optional<std::uint64_t> size_min_bytes;
  std::optional<std::uint64_t> size_max_bytes;
  std::optional<DatasetSort> sort;
};

struct PageRequest {
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> offset;
};

std::vector<std::pair<std::string, std::string>> list_dataset_query_pairs(const ListDatasetsQuery& query,
                                                                          const PageRequest& page,
                                                                          bool include_facets);

class HubClient {
 public:
  // A JSON reply (info, listings, card, refs, manifest) longer than this is
  // refused as it arrives: far above any real manifest, and low enough that a
  // server sending an endless body cannot exhaust memory.
  static constexpr std::uint64_t kMaxJsonReplyBytes = std::uint64_t{64} << 20;

  // The base URL's scheme must be http or https.
  static HubResult<HubClient> create(Url base_url, HubClientConfig config);
  HubClient(HubClient&&) noexcept;
  HubClient& operator=(HubClient&&) noexcept;
  ~HubClient();

  const Url& base_url() const { return base_url_; }
  Duration timeout() const { return timeout_; }

  HubResult<protocol::InfoResponse> info();
  HubResult<protocol::PaginationEnvelope<protocol::DatasetSummary>> list_datasets(const ListDatasetsQuery& query,
                                                                                   const PageRequest& page);
  HubResult<protocol::DatasetCard> get_dataset(std::string_view name);
  HubResult<protocol::RefList> list_refs(std::string_view dataset);
  HubResult<protocol::Ref> get_ref(std::string_view dataset, std::string_view branch);
  HubResult<protocol::Manifest> get_manifest(const protocol::ContentHash& hash);
  HubResult<protocol::YankedList> list_yanked(const std::optional<time::DateTime>& since);

  // Appends the object's bytes to `sink`, retrying retryable failures with
  // backoff and resuming by range. At most `max_bytes` (the declared size)
  // are taken: a longer body fails at once and sets `*too_long`; a body that
  // ends short of `max_bytes` is an interruption, resumed like a failure. A
  // 200 answer to a range restarts the object; a 206 starting elsewhere is a
  // protocol violation; a 416 whose total is the size already held completes
  // it.
  HubResult<std::uint64_t> download_object(const HubRetryPolicy& policy, const protocol::ContentHash& hash,
                                           std::string& sink, std::uint64_t max_bytes, bool* too_long);

  struct Handle;

 private:
  HubClient() = default;
  HubResult<std::string> get_json(std::string_view path, const std::vector<std::pair<std::string, std::string>>& query);

  Url base_url_;
  Duration timeout_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace velmor::hub::client
