#pragma once
// The transport of one hub command: a hub client over the resolved base URL
// with the request timeout of VELMOR_HUB_TIMEOUT_SECONDS (default 30 s) and
// the download retry policy. Built per command and released with it, so no
// connection or setting outlives the command.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "hub/client/hub_client.h"
#include "hub/clone/clone_errors.h"

namespace velmor::hub::client {

// The timeout the variable's value asks for, or none when it does not parse
// as an unsigned decimal ("+" allowed, nothing else).
std::optional<Duration> parse_timeout_setting(std::string_view value);

class HubTransport {
 public:
  static std::expected<HubTransport, clone::CloneError> create(Url base_url);

  // Executor-facing: the client's results, unchanged.
  HubResult<protocol::InfoResponse> info() { return client_.info(); }
  HubResult<protocol::PaginationEnvelope<protocol::DatasetSummary>> list_datasets(const ListDatasetsQuery& query,
                                                                                   PageRequest page) {
    return client_.list_datasets(query, page);
  }
  HubResult<protocol::DatasetCard> get_dataset(std::string_view name) { return client_.get_dataset(name); }
  HubResult<protocol::RefList> list_refs(std::string_view dataset) { return client_.list_refs(dataset); }
  HubResult<protocol::YankedList> list_yanked(const std::optional<time::DateTime>& since) {
    return client_.list_yanked(since);
  }

  // Clone-facing: failures become CloneError::Transport with the client's text.
  std::expected<std::string, clone::CloneError> default_branch(std::string_view dataset);
  std::expected<std::string, clone::CloneError> get_ref(std::string_view dataset, std::string_view branch);
  std::expected<protocol::Manifest, clone::CloneError> get_manifest(const protocol::ContentHash& hash);
  // The object's bytes, read up to its declared size. A longer body sets
  // `*too_long` and fails.
  std::expected<std::string, clone::CloneError> get_object(const protocol::ManifestObject& object, bool* too_long);
  // The base URL text without trailing "/".
  std::string base_url_text() const;

  Duration timeout() const { return client_.timeout(); }
  const HubRetryPolicy& retry_policy() const { return retry_policy_; }

 private:
  explicit HubTransport(HubClient client, Url base_url)
      : client_(std::move(client)), base_url_(std::move(base_url)) {}
  HubClient client_;
  Url base_url_;
  HubRetryPolicy retry_policy_;
};

}  // namespace velmor::hub::client
