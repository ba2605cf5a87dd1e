// Yanked lists, ref lists and server information.
#include <gtest/gtest.h>

#include "hub/protocol/refs.h"
#include "hub/protocol/server_info.h"
#include "hub/protocol/yanked_list.h"
#include "hub_test_support.h"

namespace velmor::hub::protocol {
namespace {

using testing::outcome;

// The blake3 prefix and 64 characters give a hash that reads without error, so a case built on it
// fails for the rule under test.
const std::string kListedHash = "blake3:" + std::string(64, 'e');

// Both arguments are pasted in as raw JSON. The reason brings its own quotes, which lets a case
// pass null or an object instead, and extra must start with a comma.
std::string entry(const std::string& reason, const std::string& extra = "") {
  return R"({"dataset":"data","branch":"main","manifest_hash":")" + kListedHash +
         R"(","yanked_at":"2025-01-01T00:00:00Z","reason":)" + reason + extra + "}";
}

// total stays 3 whatever items holds, so the accepted lists of zero, one and two entries also show
// that reading does not compare the two.
std::string list_of(const std::string& items) {
  return R"({"generated_at":"2025-02-01T00:00:00Z","total":3,"items":[)" + items + "]}";
}

TEST(YankedList, ReasonsAndRules) {
  const std::string reasons = "one of `dmca`, `owner_request`, `policy_violation`, `security`, `other`";
  // A reason is a bare name or an object mapping one name to null. Case matters, so DMCA is
  // refused, and a second key fails where the closing brace is due. Unknown keys such as note are
  // skipped. The array form goes by position, so a leading 0 is refused as a date.
  const std::pair<std::string, std::string> cases[] = {
      {list_of(""), "ok"},
      {list_of(entry("\"dmca\"") + "," + entry("\"dmca\"")), "ok"},
      {list_of(entry("\"DMCA\"")), "unknown variant `DMCA`, expected " + reasons},
      {list_of(entry("\"legal\"")), "unknown variant `legal`, expected " + reasons},
      {list_of(entry("null")), "expected value"},
      {list_of(entry(R"({"other":null})")), "ok"},
      {list_of(entry(R"({"other":1})")), "invalid type: integer `1`, expected unit"},
      {list_of(entry(R"({"other":null,"dmca":null})")), "expected value"},
      {list_of(entry("\"security\"", R"(,"yanked_at":"2025-01-01T00:00:00Z")")), "duplicate field `yanked_at`"},
      {list_of(entry("\"security\"", R"(,"note":[{"a":1}])")), "ok"},
      {R"({"generated_at":"2025-02-01T00:00:00Z","total":0})", "missing field `items`"},
      {"{}", "missing field `generated_at`"},
      {R"(["2025-02-01T00:00:00Z",0,[]])", "ok"},
      {R"([0,"2025-02-01T00:00:00Z",[]])", "invalid type: integer `0`, expected an RFC 3339 date-time string"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(outcome(parse_yanked_list(body)), expected) << body;
  auto two = parse_yanked_list(list_of(entry("\"policy_violation\"") + "," + entry("\"owner_request\"")));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->total, 3u);
  // Index 1 is the second entry, so this also pins that items keep the order of the body.
  EXPECT_EQ(two->items.at(1).reason, YankReason::OwnerRequest);
}

TEST(RefList, EntriesKeptAsRead) {
  const std::string e = R"({"branch":"main","manifest_hash":")" + kListedHash + R"(","last_updated":"2025-01-01T00:00:00Z"})";
  // Agreement between fields is not checked on reading: default_branch may name a branch that is
  // not listed, and the same entry may appear twice.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"dataset":"data","default_branch":"main","refs":[]})", "ok"},
      {R"({"dataset":"data","default_branch":"other","refs":[)" + e + "," + e + "]}", "ok"},
      {R"({"dataset":"data","default_branch":"main","refs":null})", "invalid type: null, expected a sequence"},
      {R"({"dataset":"data","default_branch":"main","refs":[{"branch":"main","branch":"x"}]})",
       "duplicate field `branch`"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(outcome(parse_ref_list(body)), expected) << body;
}

TEST(ServerInfo, ReadAndWrittenBackInDeclarationOrder) {
  // The keys run in reverse of the expected output, with an unknown features key that is dropped
  // and hash_algorithm in its object form. The manifest limit is the largest u64, which a detour
  // through double would round up by one.
  const std::string body =
      R"({"features":{"x":1},"telemetry_endpoint_enabled":false,"supported_object_content_types":[],)"
      R"("max_dataset_size_bytes":0,"max_manifest_size_bytes":18446744073709551615,"max_object_size_bytes":5,)"
      R"("hash_algorithm":{"blake3":null},"server_version":"2","server_implementation":"hub","protocol_version":""})";
  auto info = parse_info_response(body);
  ASSERT_TRUE(info) << info.error().message;
  std::string out;
  write_info_response(out, *info);
  EXPECT_EQ(out,
            R"({"protocol_version":"","server_implementation":"hub","server_version":"2","hash_algorithm":"blake3",)"
            R"("max_object_size_bytes":5,"max_manifest_size_bytes":18446744073709551615,"max_dataset_size_bytes":0,)"
            R"("supported_object_content_types":[],"telemetry_endpoint_enabled":false})");
  // One-field bodies suffice because a bad value or a repeated key ends reading before absent
  // fields are looked for. PROTOCOL_VERSION counts as an unknown key, which leaves
  // protocol_version missing.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"protocol_version":1})", "invalid type: integer `1`, expected a string"},
      {R"({"hash_algorithm":"sha256"})", "unknown variant `sha256`, expected `blake3`"},
      {R"({"hash_algorithm":"BLAKE3"})", "unknown variant `BLAKE3`, expected `blake3`"},
      {R"({"telemetry_endpoint_enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"server_version":"1","server_version":"1"})", "duplicate field `server_version`"},
      {R"({"PROTOCOL_VERSION":"1"})", "missing field `protocol_version`"},
      {R"(["1","hub","2","blake3",1,2,3,[]])", "invalid length 8, expected struct InfoResponse with 9 elements"},
      {R"(["1","hub","2","blake3",1,2,3,[],true])", "ok"},
  };
  for (const auto& [b, expected] : cases) EXPECT_EQ(outcome(parse_info_response(b)), expected) << b;
}

}  // namespace
}  // namespace velmor::hub::protocol
