// Lifecycle configuration, open options and lifecycle facts validation.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/lifecycle/durability.h"
#include "storage/lifecycle/lifecycle_config.h"
#include "storage/lifecycle/lifecycle_facts.h"
#include "storage/lifecycle/open_options.h"

namespace velmor::storage {
namespace {

// "field: reason" of a refused configuration, "" when accepted.
std::string config_refusal(const LifecycleConfig& c) {
  // Turns the validator's result into one string, so a table row can hold either outcome and a
  // mismatch prints the refusal itself. An accepted configuration gives an empty string.
  auto r = validate_lifecycle_config(c);
  if (r) return "";
  // get_if gives null when the error is of another kind. The full message is returned then, so an
  // unexpected kind shows up as a text mismatch instead of a null dereference.
  const auto* e = r.error().get_if<LifecycleError::InvalidConfig>();
  return e ? std::string(e->field.view()) + ": " + std::string(e->reason.view()) : r.error().message();
}

// Joins the error code and the message with one space. The option tables therefore pin both, and a
// change to either one fails the row that expects it.
std::string options_refusal(const OpenOptions& o) {
  auto r = validate_storage_config(o);
  if (r) return "";
  return std::string(r.error().code()) + " " + r.error().message();
}

// Checks the defaults through the same validator as the refusal table below, which depends on
// them: a row there can blame its own mutation only if the untouched configuration is accepted.
TEST(LifecycleConfigTest, DefaultsAreValidAndCarryTheDefaultBudget) {
  LifecycleConfig c = default_lifecycle_config();
  EXPECT_EQ(config_refusal(c), "");
  EXPECT_EQ(c.storage_budget, default_storage_budget());
  EXPECT_EQ(c.max_maintenance_queue_depth, 1024u);
  EXPECT_TRUE(c.wal_growth.enabled);
  EXPECT_FALSE(c.lossy_recovery_enabled);
}

// The first row breaks two fields and expects a refusal for quiescence_debounce_millis alone; the
// second row breaks max_recovery_faults by itself. Together they show that validation stops at the
// first bad field and that the debounce is looked at before the fault limit.
TEST(LifecycleConfigTest, RefusalsNameTheKeyInCheckOrder) {
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing. A row that needs a
    // local value has to write it inside its lambda.
    void (*mutate)(LifecycleConfig&);
    const char* expected;
  };
  // Bounds are tested from both sides. The soft ratio range 1..1000 leaves out its upper end: 1
  // and 999 pass, 1000 is refused. The rate bounds may meet: min_rate equal to max_rate passes,
  // and one more than max_rate is refused.
  const Case cases[] = {
      {[](LifecycleConfig& c) { c.quiescence_debounce_millis = 0; c.max_recovery_faults = 0; },
       "quiescence_debounce_millis: must be nonzero"},
      {[](LifecycleConfig& c) { c.max_recovery_faults = 0; }, "max_recovery_faults: must be nonzero"},
      {[](LifecycleConfig& c) { c.storage_budget.max_open_readers = 0; },
       "storage_budget.max_open_readers: must be nonzero"},
      {[](LifecycleConfig& c) { c.wal_growth.max_retained_wal_segments = 0; },
       "max_retained_wal_segments: must be nonzero when WAL growth policy is enabled"},
      {[](LifecycleConfig& c) { c.wal_growth.max_commits_since_checkpoint = 0; },
       "max_commits_since_checkpoint: must be nonzero when WAL growth policy is enabled"},
      {[](LifecycleConfig& c) {
         // With the growth policy off, zero limits are accepted. The rows above, where the policy
         // keeps its enabled default, get a zero limit refused.
         c.wal_growth.enabled = false;
         c.wal_growth.max_retained_wal_bytes = 0;
         c.wal_growth.max_total_wal_bytes = 0;
       },
       ""},
      {[](LifecycleConfig& c) { c.compaction_max_bytes_per_task = 0; },
       "compaction_io_policy.max_bytes_per_task: must be nonzero"},
      {[](LifecycleConfig& c) { c.write_throttle.soft_ratio_permille = 1000; },
       "write_throttle_soft_ratio_permille: must be in 1..1000 when the write throttle is enabled"},
      {[](LifecycleConfig& c) { c.write_throttle.soft_ratio_permille = 999; }, ""},
      {[](LifecycleConfig& c) { c.write_throttle.soft_ratio_permille = 1; }, ""},
      {[](LifecycleConfig& c) { c.write_throttle.min_rate = c.write_throttle.max_rate; }, ""},
      {[](LifecycleConfig& c) { c.write_throttle.min_rate = c.write_throttle.max_rate + 1; },
       "write_throttle_rate_bounds: min rate must be nonzero and not exceed max rate"},
      {[](LifecycleConfig& c) { c.write_throttle.max_graded_delay_millis = 0; },
       "write_throttle_max_graded_delay_millis: must be nonzero when the write throttle is enabled"},
      {[](LifecycleConfig& c) {
         // The throttle follows the same rule: a ratio of 0 lies outside 1..1000, yet it passes
         // once the throttle is disabled.
         c.write_throttle.enabled = false;
         c.write_throttle.soft_ratio_permille = 0;
       },
       ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Built anew for each row. If one object were shared, the zero debounce from the first row
    // would still be there and would answer for the rows after it.
    LifecycleConfig c = default_lifecycle_config();
    cases[i].mutate(c);
    // The printed case number counts from zero, so "case 0" is the row with two broken fields.
    EXPECT_EQ(config_refusal(c), cases[i].expected) << "case " << i;
  }
}

TEST(OpenOptionsTest, ValidationMessagesAndBounds) {
  struct Case {
    void (*mutate)(OpenOptions&);
    const char* expected;
  };
  // The first row changes nothing and shows that default options pass. Both ends of the block size
  // belong to its range: 4096 and 1048576 pass, while 4095 and 1048577 are refused. The WAL
  // segment size has its lower edge at 1024, with 1023 refused. The last row casts 3 to OpenMode
  // to get a value that validation does not support.
  const Case cases[] = {
      {[](OpenOptions&) {}, ""},
      {[](OpenOptions& o) { o.data_block_bytes = 4096; }, ""},
      {[](OpenOptions& o) { o.data_block_bytes = 1048576; }, ""},
      {[](OpenOptions& o) { o.data_block_bytes = 4095; },
       "invalid_argument.storage_api.argument invalid storage API argument data_block_bytes: data block byte target must "
       "be within 4 KiB..=1 MiB"},
      {[](OpenOptions& o) { o.data_block_bytes = 1048577; },
       "invalid_argument.storage_api.argument invalid storage API argument data_block_bytes: data block byte target must "
       "be within 4 KiB..=1 MiB"},
      {[](OpenOptions& o) { o.wal_growth = WalGrowthOverride::explicit_limits({1, 0, 1}); },
       "invalid_argument.storage_api.argument invalid storage API argument max_retained_wal_segments: WAL growth segment "
       "limit must be greater than zero"},
      {[](OpenOptions& o) { o.background_worker_count = 0; },
       "invalid_argument.storage_api.argument invalid storage API argument background_worker_count: background "
       "maintenance worker count must be greater than zero"},
      {[](OpenOptions& o) { o.background_max_runtime_per_wake = std::chrono::nanoseconds(0); },
       "invalid_argument.storage_api.argument invalid storage API argument background_max_runtime_per_wake: background "
       "maintenance max runtime per wake must be greater than zero"},
      {[](OpenOptions& o) { o.wal_segment_size = 1024; }, ""},
      {[](OpenOptions& o) { o.wal_segment_size = 1023; },
       "invalid_argument.storage_api.argument invalid storage API argument wal_segment_size: test WAL segment size is "
       "invalid"},
      {[](OpenOptions& o) { o.strict_recovery = false; },
       "invalid_argument.storage_api.argument invalid storage API argument strict_recovery: cache mode cannot request "
       "lossy durable recovery fallback"},
      {[](OpenOptions& o) {
         // The row before this one turns strict recovery off and leaves the mode at its default,
         // which is refused as cache mode. Here the same setting passes because the mode is
         // durable, so the refusal depends on the pair and not on the flag.
         o.mode = OpenMode::DurableLocalStandard;
         o.strict_recovery = false;
       },
       ""},
      {[](OpenOptions& o) { o.mode = static_cast<OpenMode>(3); },
       "unsupported.storage_api.capability unsupported storage capability mode: open mode is not supported"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Starts from default options for each row, so a refusal comes from that row's mutation. The
    // default mode matters too, since the strict_recovery row relies on it.
    OpenOptions o;
    cases[i].mutate(o);
    EXPECT_EQ(options_refusal(o), cases[i].expected) << "case " << i;
  }
}

// Each durability keeps its byte code and its name both ways, and only
// Standard and Always open a local database.
TEST(DurabilityTest, NamesCodesAndOpenModes) {
  struct Case {
    Durability durability;
    std::uint8_t code;
    std::string_view name;
    std::optional<OpenMode> mode;
  };
  // The codes are written out as numbers on purpose. Reordering the enumerators would change their
  // byte values and fail here, even if the names still matched.
  const Case cases[] = {
      {Durability::NotDurable, 0, "not_durable", std::nullopt},
      {Durability::Standard, 1, "standard", OpenMode::DurableLocalStandard},
      {Durability::Always, 2, "always", OpenMode::DurableLocalAlways},
      {Durability::Uncertain, 3, "uncertain", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<std::uint8_t>(c.durability), c.code) << c.name;
    EXPECT_EQ(durability_name(c.durability), c.name);
    EXPECT_EQ(durability_from_name(c.name), c.durability) << c.name;
    // Comparing optionals covers both outcomes in one line: an expected nullopt matches only an
    // empty result, so a durability that must not open a database fails if it yields a mode.
    EXPECT_EQ(durable_local_mode(c.durability), c.mode) << c.name;
  }
  // The lookup is exact. A capital letter, a trailing space or a space in place of the underscore
  // gives no match, and neither does "cache", which is not a durability name.
  for (std::string_view other : {"", "Standard", "always ", "cache", "not durable"}) {
    EXPECT_EQ(durability_from_name(other), std::nullopt) << other;
  }
}

TEST(LifecycleFactsTest, CodecIdAndFallbackChecks) {
  const LifecycleConfig config = default_lifecycle_config();
  // The lambda is generic because it receives the results of both validate_codec_id and
  // build_lifecycle_facts. Since the type of r depends on a template parameter, get_if needs the
  // template keyword to parse. It returns the bare reason, without the prefix that message() adds.
  auto plan_reason = [](const auto& r) -> std::string {
    if (r) return "";
    const auto* e = r.error().template get_if<LifecycleError::InvalidOpenPlan>();
    return e ? std::string(e->reason.view()) : r.error().message();
  };
  // These two lengths sit on either side of the limit: 128 characters are accepted and 129 are
  // refused.
  const std::string id128(128, 'a');
  const std::string id129(129, 'a');
  // Breaks two rules at once, being over the length limit and holding a null byte at index 10. The
  // expected answer is "codec id is too long", which fixes the length check ahead of the null byte
  // check.
  std::string id200_with_nul(200, 'a');
  id200_with_nul[10] = '\0';
  EXPECT_EQ(plan_reason(validate_codec_id("identity")), "");
  EXPECT_EQ(plan_reason(validate_codec_id("")), "codec id must not be empty");
  EXPECT_EQ(plan_reason(validate_codec_id(id128)), "");
  EXPECT_EQ(plan_reason(validate_codec_id(id129)), "codec id is too long");
  EXPECT_EQ(plan_reason(validate_codec_id(id200_with_nul)), "codec id is too long");
  // The explicit length of 4 keeps the embedded null and the c after it. Built from the literal
  // alone, the string would end at the null and become "ab", and the check would have nothing to
  // find.
  EXPECT_EQ(plan_reason(validate_codec_id(std::string("ab\0c", 4))), "codec id must not contain null bytes");

  // Differs from config in one flag, so the next three calls separate the two conditions for a
  // lossy fallback.
  LifecycleConfig lossy = config;
  lossy.lossy_recovery_enabled = true;
  // The flag is on here, so the cache mode alone causes the refusal.
  EXPECT_EQ(plan_reason(build_lifecycle_facts(StorageMode::Cache, lossy, RecoveryFallback::Lossy, "identity")),
            "cache mode cannot request durable recovery fallback");
  // Now the mode is durable but the flag is off, which gives the other reason. Asking for the
  // fallback does not enable it.
  EXPECT_EQ(plan_reason(build_lifecycle_facts(StorageMode::DurableLocalStandard, config, RecoveryFallback::Lossy,
                                              "identity")),
            "lossy recovery must be enabled explicitly");
  EXPECT_EQ(plan_reason(build_lifecycle_facts(StorageMode::DurableLocalStandard, lossy, RecoveryFallback::Lossy,
                                              "identity")),
            "");

  // These facts are valid in themselves. The assertion must come before the dereference below, and
  // it also shows that the later refusal concerns the mode and not a failed build.
  auto durable = build_lifecycle_facts(StorageMode::DurableLocalAlways, config, RecoveryFallback::None, "identity");
  ASSERT_TRUE(durable);
  auto refused = validate_cache_lifecycle_facts(*durable);
  ASSERT_FALSE(refused);
  // Compares the whole message, so the "invalid storage open plan" prefix that plan_reason drops
  // is checked here as well.
  EXPECT_EQ(refused.error().message(), "invalid storage open plan: cache lifecycle runtime requires cache storage mode");
}

}  // namespace
}  // namespace velmor::storage
