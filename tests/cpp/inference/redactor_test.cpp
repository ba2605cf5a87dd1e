// API keys never survive the redactor, wherever they stand in a text.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

TEST(Redactor, TenMebibyteTextIsRedactedInOnePass) {
  std::string text;
  text.reserve(10 * 1024 * 1024 + 64);
  while (text.size() < 10 * 1024 * 1024) text += "lorem ipsum dolor sit amet, ";
  text += "sk-live-abcdef";
  const auto start = std::chrono::steady_clock::now();
  const std::string out = sanitize_error_text(text);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(out.ends_with("[REDACTED]"));
  EXPECT_EQ(out.size(), text.size() - std::string("sk-live-abcdef").size() + std::string("[REDACTED]").size());
  // A quadratic pass over 10 MiB would take hours; a linear one well under this.
  EXPECT_LT(elapsed, std::chrono::seconds(20));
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
