/*
 * Checks that a timestamp text is either parsed and written back in its canonical form or refused
 * with one exact reason. Both results pass through a helper that folds them into a single string,
 * so each test is a table of input and expected text. An accepted text that is wrongly refused
 * therefore shows its reason in the failure output.
 */
#include <gtest/gtest.h>

#include "core/time/rfc3339.h"

namespace velmor::time {
namespace {

std::string outcome(std::string_view text) {
  auto r = parse_rfc3339(text);
  return r ? format_rfc3339(*r) : r.error();
}

TEST(Rfc3339, AcceptedFormsAndTheirCanonicalText) {
  // Fraction digits past the ninth are cut, not rounded, and offset -00:00 becomes Z. Second 60 is
  // stored as 59.999999999; 01:59:60+02:00 on 1 July qualifies because it is 23:59:60 on 30 June
  // in UTC.
  const std::pair<std::string, std::string> cases[] = {
      {"2025-01-31T10:00:00Z", "2025-01-31T10:00:00Z"},
      {"2025-01-31T10:00:00z", "2025-01-31T10:00:00Z"},
      {"2025-01-31 10:00:00Z", "2025-01-31T10:00:00Z"},
      {"2025-01-31T10:00:00+02:00", "2025-01-31T10:00:00+02:00"},
      {"2025-01-31T10:00:00-00:00", "2025-01-31T10:00:00Z"},
      {"2025-01-31T10:00:00.123456789012Z", "2025-01-31T10:00:00.123456789Z"},
      {"2025-01-31T10:00:00.5-05:30", "2025-01-31T10:00:00.5-05:30"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2025-06-30T23:59:60Z", "2025-06-30T23:59:59.999999999Z"},
      {"2025-07-01T01:59:60+02:00", "2025-07-01T01:59:59.999999999+02:00"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(text), expected) << text;
}

TEST(Rfc3339, FirstFailureNamesItsComponent) {
  // Shape is judged before range: month 13 parses and then fails its range, while month 00 and
  // offset hour 24 already fail as components. Second 60 is refused at 12:00, and at 23:59 on 30
  // January, which is not the end of its month.
  const std::pair<std::string, std::string> cases[] = {
      {"", "the 'year' component could not be parsed"},
      {"25-01-31T10:00:00Z", "the 'year' component could not be parsed"},
      {"2025/01/31T10:00:00Z", "a character literal was not valid"},
      {"2025-00-31T10:00:00Z", "the 'month' component could not be parsed"},
      {"2025-1-31T10:00:00Z", "the 'month' component could not be parsed"},
      {"2025-01-31", "the 'separator' component could not be parsed"},
      {"2025-01-31Tx0:00:00Z", "the 'hour' component could not be parsed"},
      {"2025-01-31T10-00:00Z", "a character literal was not valid"},
      {"2025-01-31T10:00:00.Z", "the 'subsecond' component could not be parsed"},
      {"2025-01-31T10:00:00", "the 'offset hour' component could not be parsed"},
      {"2025-01-31T10:00:00X", "the 'offset hour' component could not be parsed"},
      {"2025-01-31T10:00:00+24:00", "the 'offset hour' component could not be parsed"},
      {"2025-01-31T10:00:00-00:60", "offset minute was not in range"},
      {"2025-01-31T10:00:00+02", "a character literal was not valid"},
      {"2025-01-31T10:00:00Z ", "unexpected trailing characters; the end of input was expected"},
      {"2025-13-01T10:00:00Z", "month was not in range"},
      {"2025-02-29T10:00:00Z", "day was not in range"},
      {"2025-01-00T10:00:00Z", "day was not in range"},
      {"2025-01-31T24:00:00Z", "hour was not in range"},
      {"2025-01-31T10:60:00Z", "minute was not in range"},
      {"2025-01-31T10:00:61Z", "second was not in range"},
      {"2025-01-31T12:00:60Z", "second was not in range"},
      {"2025-01-30T23:59:60Z", "second was not in range"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(text), expected) << text;
}

}  // namespace
}  // namespace velmor::time
