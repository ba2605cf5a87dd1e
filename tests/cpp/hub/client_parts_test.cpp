// The hub client's small parts that no reply shows whole: duration texts,
// header readers, the backoff schedule, URL parsing and version requirements.

#include <gtest/gtest.h>

#include "hub/client/hub_client.h"
#include "hub/client/hub_transport.h"
#include "hub/client/url.h"
#include "hub/clone/semver_requirement.h"

namespace velmor::hub {
namespace {

using client::Duration;

// A duration is written as {seconds, nanoseconds}. The text uses the largest unit with a nonzero
// whole part: 1500 nanoseconds become 1.5µs, and zero falls through to "0ns".
TEST(HubClientParts, DurationTexts) {
  EXPECT_EQ(client::format_duration({30, 0}), "30s");
  EXPECT_EQ(client::format_duration({1, 500000000}), "1.5s");
  EXPECT_EQ(client::format_duration(Duration::from_millis(250)), "250ms");
  EXPECT_EQ(client::format_duration({0, 1500}), "1.5\u00b5s");
  EXPECT_EQ(client::format_duration({0, 0}), "0ns");
}

TEST(HubClientParts, HeaderReaders) {
  EXPECT_EQ(client::parse_retry_after("120"), (Duration{120, 0}));
  EXPECT_EQ(client::parse_retry_after("+5"), (Duration{5, 0}));
  // Only whole seconds are read; the date form of the header gives no value. The last text is
  // 2^64, one more than 64 bits can hold, and must be refused instead of wrapping to 0.
  for (const char* bad : {" 1", "-1", "1.5", "+", "", "Wed, 21 Oct 2015 07:28:00 GMT", "18446744073709551616"}) {
    EXPECT_FALSE(client::parse_retry_after(bad).has_value()) << bad;
  }
  // Only the total after the slash matters, so an unknown range ("*") is fine but an unknown total
  // is not. The unit must be lowercase "bytes".
  EXPECT_EQ(client::parse_content_range_total("bytes 0-99/1234"), 1234u);
  EXPECT_EQ(client::parse_content_range_total("bytes */1234"), 1234u);
  for (const char* bad : {"bytes 0-99/*", "Bytes */1234", "items 0-1/2", "bytes 0-99"}) {
    EXPECT_FALSE(client::parse_content_range_total(bad).has_value()) << bad;
  }
  EXPECT_EQ(client::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(client::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(client::body_preview(std::string(250, 'a')), std::string(200, 'a') + "\u2026");
}

TEST(HubClientParts, BackoffSchedule) {
  client::HubRetryPolicy policy;
  // Jitter is random, so it is switched off to compare exact delays.
  policy.no_jitter = true;
  // The delay starts at 250ms and doubles per attempt: attempt 3 gives 250 * 8 = 2000ms. By
  // attempt 40 the doubling is far past the 30s cap, which must hold without overflow.
  EXPECT_EQ(client::backoff_delay(policy, 0, std::nullopt), Duration::from_millis(250));
  EXPECT_EQ(client::backoff_delay(policy, 1, std::nullopt), Duration::from_millis(500));
  EXPECT_EQ(client::backoff_delay(policy, 3, std::nullopt), Duration::from_millis(2000));
  EXPECT_EQ(client::backoff_delay(policy, 40, std::nullopt), (Duration{30, 0}));
  // A wait named by the server replaces the shorter computed delay but is still held to the cap,
  // so 120s becomes 30s.
  EXPECT_EQ(client::backoff_delay(policy, 0, Duration{10, 0}), (Duration{10, 0}));
  EXPECT_EQ(client::backoff_delay(policy, 0, Duration{120, 0}), (Duration{30, 0}));
  policy.no_jitter = false;
  // With jitter the result varies, so many draws are taken. Each must stay strictly below the cap,
  // even though both the doubling and the server's wait exceed it.
  for (int i = 0; i < 50; ++i) EXPECT_LT(client::backoff_delay(policy, 9, Duration{120, 0}), (Duration{30, 0}));
}

// Leading zeros are plain decimal, and 0 is a valid setting distinct from no setting. Surrounding
// spaces are not trimmed.
TEST(HubClientParts, TimeoutSetting) {
  EXPECT_EQ(client::parse_timeout_setting("45"), (Duration{45, 0}));
  EXPECT_EQ(client::parse_timeout_setting("+45"), (Duration{45, 0}));
  EXPECT_EQ(client::parse_timeout_setting("0045"), (Duration{45, 0}));
  EXPECT_EQ(client::parse_timeout_setting("0"), (Duration{0, 0}));
  for (const char* bad : {" 45", "45 ", "45s", "-1", "+", "", "18446744073709551616"}) {
    EXPECT_FALSE(client::parse_timeout_setting(bad).has_value()) << bad;
  }
}

TEST(HubClientParts, UrlParsing) {
  // Parsing normalises: outer spaces go, scheme and host are lowercased, the scheme's default port
  // is dropped and an empty path becomes "/".
  EXPECT_EQ(client::parse_url("  HTTP://Hub.Example:80  ")->text(), "http://hub.example/");
  EXPECT_EQ(client::parse_url("https://h:8443/a b?q=1#f")->text(), "https://h:8443/a%20b?q=1#f");
  EXPECT_EQ(client::parse_url("http://b\u00fccher.example/")->host, "xn--bcher-kva.example");
  EXPECT_EQ(client::parse_url("http://[::1]:9/")->text(), "http://[::1]:9/");
  // The parser accepts schemes other than http and https, so a caller that needs one of those must
  // check the scheme itself.
  EXPECT_EQ(client::parse_url("ftp://x/")->scheme, "ftp");
  EXPECT_EQ(client::parse_url("").error(), "relative URL without a base");
  EXPECT_EQ(client::parse_url("/v1/info").error(), "relative URL without a base");
  EXPECT_EQ(client::parse_url("http://\u2488.example/").error(), "invalid international domain name");
  const client::Url base = *client::parse_url("http://h/api/?x=1");
  // The path replaces the base's whole path and query: "/api/" and "?x=1" are both gone.
  EXPECT_EQ(client::join_path(base, "/v1/refs/d/release/v2").text(), "http://h/v1/refs/d/release/v2");
}

TEST(HubClientParts, VersionRequirements) {
  const clone::SemVersion v = *clone::parse_version("1.2.7");
  // A bare "1" behaves like "^1", and comma-separated parts must hold together. A release also
  // satisfies a caret on its own pre-release.
  for (const char* ok : {"1.2.7", "^1.2", "1", "=1.2.7", ">1.2.6", ">=1.2", "<1.3", "<=1.2.7", "~1.2", "~1.2.5",
                         "*", "1.x", "1.2.*", ">=1, <2", "^1.2.7-beta"}) {
    auto req = clone::parse_requirement(ok);
    ASSERT_TRUE(req.has_value()) << ok;
    EXPECT_TRUE(req->matches(v)) << ok;
  }
  // These parse but do not match. ">1.2" excludes every 1.2.x, so 1.2.7 is not above it.
  for (const char* no : {">=2", "~1.1", "<1.2.7", ">1.2", "=1.2.8", "^0.9", "1.3", ">=1, <1.2"}) {
    auto req = clone::parse_requirement(no);
    ASSERT_TRUE(req.has_value()) << no;
    EXPECT_FALSE(req->matches(v)) << no;
  }
  // These must fail to parse, which is different from not matching; "1.02" falls to its leading
  // zero.
  for (const char* bad : {"", " ", "abc", "1.2.3.4", ">=", "1.02"}) EXPECT_FALSE(clone::parse_requirement(bad)) << bad;
}

}  // namespace
}  // namespace velmor::hub
