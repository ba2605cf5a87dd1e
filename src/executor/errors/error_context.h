#pragma once
// Where an error record's documentation link and reference id come from.
//
// Every thread keeps one render context, made on its first error and never
// replaced: the documentation base (a constant of the build) and a handle to
// the process-wide reference-id source. Reference ids read
// "err_local_<nanos>_<n>": <nanos> are the sub-second nanoseconds of the wall
// clock when the process made its first error (at least 8 digits), <n> is a
// process-wide sequence starting at 1 (at least 6 digits).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velmor::executor {

// The documentation site every error links into.
inline constexpr std::string_view kDocsBaseUrl = "https://docs.velmor.dev";

class ReferenceIdSource {
 public:
  // `subsecond_nanos` is the wall clock's nanoseconds within its second.
  explicit ReferenceIdSource(std::uint32_t subsecond_nanos);

  // The prefix followed by the next sequence number; unique per source.
  std::string next_reference_id();

  const std::string& prefix() const { return prefix_; }

  // The one source of this process, created on first use.
  static std::shared_ptr<ReferenceIdSource> process_source();

 private:
  std::string prefix_;
  std::atomic<std::uint64_t> counter_{1};
};

// The calling thread's documentation base and reference-id source.
std::pair<std::string, std::shared_ptr<ReferenceIdSource>> docs_base_url();

// <base without trailing "/">/e/<slug>.
std::string docs_link(std::string_view base, std::string_view slug);

// Settles an existing link onto `slug`: drops everything from the first "#"
// and trailing "/"; keeps a link already ending in /e/<slug>, completes one
// ending in /e, and otherwise rebuilds the link from `base`.
std::string settle_docs_link(std::string_view existing, std::string_view slug,
                             std::string_view base);

}  // namespace velmor::executor
