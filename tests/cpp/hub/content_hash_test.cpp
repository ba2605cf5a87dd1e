/*
 * Checks the parsing of `<algo>:<hex>` hash texts and compares computed hashes with an independent
 * tool. The parsing table fixes both the message and which rule speaks first. The comparison
 * writes random bytes to a temporary file, runs b3sum on it and expects the same digest, then
 * parses the produced text again. It is skipped when the tool gives no output.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "hub/protocol/content_hash.h"

namespace velmor::hub::protocol {
namespace {

std::string hash_message(std::string_view text) {
  auto r = parse_content_hash(text);
  return r ? "ok" : r.error().message();
}

TEST(ContentHash, ParsingRules) {
  const std::string digits(64, 'a');
  std::string upper = digits;
  upper[9] = 'A';
  // The text is split at the first colon, so a later one belongs to the digest: 62 digits, ":" and
  // "a" make 64 characters with the fault at offset 62. Offsets count from the start of the
  // digest, not of the text.
  const std::pair<std::string, std::string> cases[] = {
      {"blake3:" + digits, "ok"},
      {"", "hash is empty"},
      {"blake3", "hash missing algorithm prefix; expected `<algo>:<hex>`"},
      {"BLAKE3:" + digits, "unsupported hash algorithm: `BLAKE3` (V1 only supports `blake3`)"},
      {":" + digits, "unsupported hash algorithm: `` (V1 only supports `blake3`)"},
      {"blake3:" + digits.substr(1), "hash digest length is 63 hex chars; expected 64"},
      {"blake3:" + upper, "hash digest contains non-lowercase-hex character at byte offset 9"},
      {"blake3:" + digits.substr(2) + ":a", "hash digest contains non-lowercase-hex character at byte offset 62"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(hash_message(text), expected) << text;
  EXPECT_EQ(parse_content_hash("blake3:" + digits)->algorithm(), "blake3");
  EXPECT_EQ(hash_algorithm_of("no-colon"), "");
}

// Debian's b3sum is the reference implementation's command-line tool.
std::string b3sum_of(const std::string& bytes) {
  const std::string path = ::testing::TempDir() + "/velmor_b3sum_input";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before b3sum opens it.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::string command = "b3sum --no-names '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char buf[128] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
  pclose(pipe);
  std::string out(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(ContentHash, HashBytesMatchesB3sum) {
  if (b3sum_of("").empty()) GTEST_SKIP() << "b3sum is not installed";
  std::mt19937_64 rng(7);
  // BLAKE3 works in 64-byte blocks and 1024-byte chunks, so the lengths sit on and around those
  // edges.
  for (std::size_t length : {0u, 1u, 64u, 1023u, 1024u, 1025u, 2048u, (1u << 20) + 1}) {
    std::string bytes(length, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    const ContentHash hash = hash_bytes(bytes);
    EXPECT_EQ(hash.text(), "blake3:" + b3sum_of(bytes)) << length;
    EXPECT_TRUE(parse_content_hash(hash.text())) << length;
  }
}

}  // namespace
}  // namespace velmor::hub::protocol
