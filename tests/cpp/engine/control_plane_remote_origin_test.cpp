// The remote origin record: compact JSON in field order without a version
// byte, read back by the stored-record reading rules.

#include <gtest/gtest.h>

#include "engine/control/remote_origin.h"
#include "stored_bytes.h"

namespace velmor::engine {
namespace {

// One frontier entry has no local version and the other has version 0, so tests built on this
// record tell an absent number from a zero. The initializers are positional and must follow the
// member order of RemoteOrigin.
RemoteOrigin sample() {
  return RemoteOrigin{1, "https://hub.example", "people", "main", "blake3:ab", 1700000000000000ULL,
                      {{"main", "blake3:01", std::nullopt}, {"dev", "blake3:02", 0}}};
}

TEST(RemoteOriginRecord, WrittenInFieldOrderWithoutAbsentLocalVersions) {
  // The absent local version leaves its member out entirely, while 0 is written as a number. A
  // writer that emitted null would still produce a readable record but would fail this exact
  // comparison.
  EXPECT_EQ(text(encode_remote_origin(sample())),
            "{\"record_version\":1,\"remote_url\":\"https://hub.example\",\"dataset\":\"people\",\"branch\":\"main\","
            "\"manifest_hash\":\"blake3:ab\",\"fetched_at_micros\":1700000000000000,\"base_frontier\":["
            "{\"branch\":\"main\",\"base\":\"blake3:01\"},{\"branch\":\"dev\",\"base\":\"blake3:02\",\"local_version\":0}]}");
  EXPECT_EQ(decode_remote_origin(encode_remote_origin(sample())).value(), sample());
  RemoteOrigin empty = sample();
  empty.base_frontier.clear();
  // An empty frontier is still written, as [] in last place, and reads back as an empty list.
  EXPECT_TRUE(text(encode_remote_origin(empty)).ends_with("\"base_frontier\":[]}"));
  EXPECT_EQ(decode_remote_origin(encode_remote_origin(empty)).value(), empty);
}

TEST(RemoteOriginRecord, ReadsAnyMemberOrderNullsAndUnknownMembers) {
  // The second frontier entry is a bare array, read by position as branch, base and local version.
  // The null in the first entry becomes nullopt, the unknown member is skipped, and the final
  // newline does not count as trailing characters.
  const std::string body =
      "{\"base_frontier\":[{\"base\":\"blake3:01\",\"branch\":\"main\",\"local_version\":null},"
      "[\"dev\",\"blake3:02\",0]],\"future\":{\"x\":[1]},\"fetched_at_micros\":1700000000000000,"
      "\"manifest_hash\":\"blake3:ab\",\"branch\":\"main\",\"dataset\":\"people\","
      "\"remote_url\":\"https://hub.example\",\"record_version\":1}\n";
  auto decoded = decode_remote_origin(storage::bytes_of(body));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(*decoded, sample());
}

TEST(RemoteOriginRecord, Refusals) {
  const std::string good = text(encode_remote_origin(sample()));
  auto with_version = [&](std::string_view version) {
    std::string body = good;
    // Offset 17 covers the 14 characters of the name, its two quotes and the colon, so only the
    // digit 1 is replaced.
    body.replace(body.find("\"record_version\":1") + 17, 1, version);
    return body;
  };
  struct Case {
    std::string value;
    std::string_view message_start;
  };
  // Version 2 decodes and is then refused as unsupported, while 4294967296 (2^32, one more than an
  // unsigned 32-bit number holds) already fails as an invalid value. The last body is a positional
  // array with six of the seven elements.
  const Case cases[] = {
      {with_version("2"), "remote origin record version is not supported"},
      {with_version("4294967296"), "remote origin record failed to decode: invalid value: integer `4294967296`"},
      {with_version("1.0"), "remote origin record failed to decode: invalid type"},
      {"\x01" + good, "remote origin record failed to decode: "},
      {"", "remote origin record failed to decode: "},
      {good + "{}", "remote origin record failed to decode: trailing characters"},
      {"{\"record_version\":1,\"remote_url\":\"u\",\"dataset\":\"d\",\"branch\":\"b\",\"manifest_hash\":\"h\","
       "\"base_frontier\":[]}",
       "remote origin record failed to decode: missing field `fetched_at_micros`"},
      {"[1,\"u\",\"d\",\"b\",\"h\",5]", "remote origin record failed to decode: invalid length 6, expected struct "
                                         "RemoteOrigin with 7 elements"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_remote_origin(storage::bytes_of(c.value));
    ASSERT_FALSE(decoded.has_value()) << c.value;
    EXPECT_EQ(decoded.error().code(), "data_loss.engine.control_plane");
    EXPECT_TRUE(decoded.error().message().starts_with(c.message_start))
        << c.value << " -> " << decoded.error().message();
  }
}

}  // namespace
}  // namespace velmor::engine
