// API keys never survive the redactor, wherever they stand in a text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "inference/inference_error.h"
#include "inference/redactor.h"

namespace velmor::inference {
namespace {

TEST(Redactor, ReplacesWholeKeysOfEveryFormAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"key sk-abc123_DEF-9 rejected", "key [REDACTED] rejected"},
      {"sk-ant-api03-XYZ.", "[REDACTED]."},
      {"SK_ANT_secret", "[REDACTED]"},
      {"google AIzaSyA-bc_9 end", "google [REDACTED] end"},
      {"aiza", "[REDACTED]"},
      // The prefix is tested at every position, inside words too.
      {"task-1 done", "ta[REDACTED] done"},
      {"prefix at end sk-", "prefix at end [REDACTED]"},
      {"sk", "sk"},
      {"AIz", "AIz"},
      {"no keys here: caf\xC3\xA9 \xE2\x80\x94 ok", "no keys here: caf\xC3\xA9 \xE2\x80\x94 ok"},
      {"(sk-1)(AIzaX)", "([REDACTED])([REDACTED])"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize_error_text(input), expected) << input;
}

// A quadratic pass over 10 MiB would take hours: the binary's per-test time
// limit turns that into a failure naming this test.
TEST(Redactor, TenMebibyteTextIsRedactedInOnePass) {
  std::string text;
  text.reserve(10 * 1024 * 1024 + 64);
  while (text.size() < 10 * 1024 * 1024) text += "lorem ipsum dolor sit amet, ";
  const std::size_t prose = text.size();
  text += "sk-live-abcdef";
  const std::string out = sanitize_error_text(text);
  EXPECT_EQ(out.size(), prose + std::string("[REDACTED]").size());
  EXPECT_TRUE(out.ends_with("[REDACTED]"));
  EXPECT_EQ(std::string_view(out).substr(0, prose), std::string_view(text).substr(0, prose));
}

TEST(Redactor, ErrorTextsAreRedactedButClassifiedOnTheRawMessage) {
  const auto error = InferenceError::provider("Incorrect API key provided: sk-proj-XYZ (401)");
  EXPECT_EQ(error.display(), "provider error: Incorrect API key provided: [REDACTED] (401)");
  EXPECT_EQ(error.message(), error.display());
  EXPECT_EQ(error.code(), "inference.provider_auth_failed");
}

TEST(Redactor, RememberedKeysAreHiddenByValueWhateverTheirShape) {
  remember_secret("Zq9.vL2/wX7+mN4=pR8");  // no known prefix, signs inside
  remember_secret("t1ny");                // shorter than a run: whole value only
  const std::pair<std::string, std::string> cases[] = {
      {"key Zq9.vL2/wX7+mN4=pR8 refused", "key [REDACTED] refused"},
      // Any run of 8 or more of its characters, with the token characters around it.
      {"got Zq9.vL2/wX7 only", "got [REDACTED] only"},
      {"got wX7+mN4=pR8 only", "got [REDACTED] only"},
      {"altered Zq9.vL2/wX7+mN4=pAAA end", "altered [REDACTED] end"},
      {"glued abcZq9.vL2/wX7+mN4=pR8def!", "glued [REDACTED]!"},
      {"seven Zq9.vL2 stays", "seven Zq9.vL2 stays"},
      {"short t1ny and t1n", "short [REDACTED] and t1n"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize_error_text(input), expected) << input;
}

}  // namespace
}  // namespace velmor::inference
