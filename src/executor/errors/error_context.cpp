/*
 * Builds the reference ids and documentation links for error records. Each thread's context shares
 * one id source, so numbering runs across threads.
 */
#include "executor/errors/error_context.h"

#include <chrono>
#include <cstdio>

namespace velmor::executor {
namespace {

std::uint32_t wall_clock_subsecond_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Without this, a remainder of -1 would become 4294967295 when cast to unsigned.
  if (nanos < 0) return 0;  // a clock set before the epoch
  return static_cast<std::uint32_t>(nanos % 1'000'000'000);
}

struct ErrorRenderContext {
  std::string docs_base{kDocsBaseUrl};
  std::shared_ptr<ReferenceIdSource> reference_ids = ReferenceIdSource::process_source();
};

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

ReferenceIdSource::ReferenceIdSource(std::uint32_t subsecond_nanos) {
  char buffer[32];
  // Pads to eight digits: 1234567 gives "err_local_01234567_". Even a ten-digit value needs only
  // 22 bytes with the terminator.
  const int n = std::snprintf(buffer, sizeof buffer, "err_local_%08u_",
                              static_cast<unsigned>(subsecond_nanos));
  prefix_.assign(buffer, static_cast<std::size_t>(n));
}

std::string ReferenceIdSource::next_reference_id() {
  // Relaxed order is enough: the atomic increment alone makes numbers unique, and no other data
  // depends on it.
  const std::uint64_t number = counter_.fetch_add(1, std::memory_order_relaxed);
  char digits[24];
  const int n = std::snprintf(digits, sizeof digits, "%06llu",
                              static_cast<unsigned long long>(number));
  std::string id;
  id.reserve(prefix_.size() + static_cast<std::size_t>(n));
  id += prefix_;
  id.append(digits, static_cast<std::size_t>(n));
  return id;
}

std::shared_ptr<ReferenceIdSource> ReferenceIdSource::process_source() {
  // Initialised once even if threads race here, so the clock is read for one prefix only.
  static const std::shared_ptr<ReferenceIdSource> source =
      std::make_shared<ReferenceIdSource>(wall_clock_subsecond_nanos());
  return source;
}

std::pair<std::string, std::shared_ptr<ReferenceIdSource>> docs_base_url() {
  // Callers get copies, so the source they hold outlives this thread's context.
  thread_local const ErrorRenderContext context;
  return {context.docs_base, context.reference_ids};
}

std::string docs_link(std::string_view base, std::string_view slug) {
  const std::string_view trimmed = trim_trailing_slashes(base);
  std::string link;
  link.reserve(trimmed.size() + 3 + slug.size());
  link += trimmed;
  link += "/e/";
  link += slug;
  return link;
}

// With slug "new", "site/e/" becomes "site/e/new", while "site/e/old#top" loses its fragment,
// matches neither case and is rebuilt from the base.
std::string settle_docs_link(std::string_view existing, std::string_view slug,
                             std::string_view base) {
  std::string_view link = existing.substr(0, existing.find('#'));
  link = trim_trailing_slashes(link);

  const std::size_t last_slash = link.rfind('/');
  const std::string_view last =
      last_slash == std::string_view::npos ? link : link.substr(last_slash + 1);
  std::string_view before;
  bool has_before = false;
  if (last_slash != std::string_view::npos) {
    const std::string_view head = link.substr(0, last_slash);
    const std::size_t previous_slash = head.rfind('/');
    before = previous_slash == std::string_view::npos ? head : head.substr(previous_slash + 1);
    has_before = true;
  }

  // Must precede the next test: with slug "e", a finished "site/e/e" would otherwise gain another
  // "/e".
  if (last == slug && has_before && before == "e") return std::string(link);
  if (last == "e") {
    std::string completed(link);
    completed += '/';
    completed += slug;
    return completed;
  }
  // An empty existing link also ends up here, unless the slug settles it earlier.
  return docs_link(base, slug);
}

}  // namespace velmor::executor
