/*
 * Checks manifests in two stages: parse_manifest refuses bodies with unknown keys, malformed
 * values or missing fields, and validate_manifest then checks that the fields of a read manifest
 * agree with each other. The builders paste JSON fragments into a body that is valid by default,
 * so a case changes just the part it is about. The last test also edits one parsed manifest step
 * by step, and each step relies on the state the previous one left.
 */
#include <gtest/gtest.h>

#include "hub/protocol/manifest.h"
#include "hub_test_support.h"

namespace velmor::hub::protocol {
namespace {

using testing::outcome;

std::string hash_of(char digit) { return "blake3:" + std::string(64, digit); }

// Objects share the same hash unless a digit is given, so cases with two paths and one hash need
// no extra setup. The path is pasted in without JSON escaping.
std::string object(const std::string& path, std::uint64_t size, char digit = 'a') {
  return R"({"hash":")" + hash_of(digit) + R"(","path":")" + path + R"(","size_bytes":)" + std::to_string(size) + "}";
}

// A valid manifest with `replace` applied: each pair replaces the value of a key.
std::string manifest(const std::string& extra = "", const std::string& branches = R"([{"name":"main","head_commit":"abc123"}])",
                     const std::string& objects = "[" + object("control/bundle.json", 4) + "," + object("data/a", 5, 'b') + "]",
                     std::uint64_t count = 2, std::uint64_t total = 9) {
  // The defaults agree with each other: two objects of 4 and 5 bytes, count 2, total 9. Count and
  // total are not derived from the objects argument, so a caller that changes the objects must
  // keep them in step to get past validation. The extra text goes after the last key and must
  // begin with a comma.
  return R"({"manifest_format_version":1,"bundle_hash_algorithm":"blake3","created":"2024-05-01T12:00:00Z",)"
         R"("engine_compatibility":{"required_engine_version":">=1.0","capability_registry_version":1,"required_capabilities":["kv"]},)"
         R"("default_branch":"main","branches":)" +
         branches + R"(,"total_size_bytes":)" + std::to_string(total) + R"(,"object_count":)" + std::to_string(count) +
         R"(,"objects":)" + objects + extra + "}";
}

// The "read: " prefix keeps a body that fails to parse from being taken for one that breaks a
// validation rule.
std::string validation(const std::string& body) {
  auto m = parse_manifest(body);
  if (!m) return "read: " + testing::without_position(m.error().message);
  auto v = validate_manifest(*m);
  return v ? "ok" : v.error().message();
}

TEST(Manifest, ReadingRefusesWhatTheFamilyDoesNotDefine) {
  // Unknown keys are errors here, at the top level and inside subject and branches. Optional
  // hashes may be null but not empty. Values are judged as they are read: version 2 is reported at
  // once, although the rest of that body is missing, while version 1 lets reading go on to the
  // missing bundle_hash_algorithm.
  const std::pair<std::string, std::string> cases[] = {
      {manifest(), "ok"},
      {manifest(R"(,"notes":"x")"),
       "unknown field `notes`, expected one of `manifest_format_version`, `bundle_hash_algorithm`, `created`, "
       "`engine_compatibility`, `default_branch`, `branches`, `total_size_bytes`, `object_count`, `objects`, "
       "`schema_hash`, `preview_hash`, `base_manifest_hash`, `subject`"},
      {manifest(R"(,"schema_hash":null,"preview_hash":")" + hash_of('c') + "\"" + R"(,"subject":{"hash":")" +
                hash_of('d') + "\"}"),
       "ok"},
      {manifest(R"(,"schema_hash":"")"), "hash is empty"},
      {manifest(R"(,"subject":{"hash":")" + hash_of('d') + R"(","kind":1})"), "unknown field `kind`, expected `hash`"},
      {manifest("", R"([{"name":"main","head_commit":"abc","at":1}])"),
       "unknown field `at`, expected `name` or `head_commit`"},
      {manifest("", R"([{"name":"Main","head_commit":"abc"}])"),
       "invalid segment `Main`: dataset name contains invalid character `M` at byte offset 0"},
      {manifest("", "[]", "[" + object("../x", 1) + "]"), "object path must not contain `..` segment (directory traversal)"},
      {R"({"manifest_format_version":2})", "unsupported manifest_format_version 2; this build supports 1"},
      {R"({"manifest_format_version":1,"bundle_hash_algorithm":"sha256"})", "unknown variant `sha256`, expected `blake3`"},
      {R"({"manifest_format_version":1})", "missing field `bundle_hash_algorithm`"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(outcome(parse_manifest(body)), expected) << body;
  // Without "created" and without "objects": the first missing key in table order is named.
  std::string body = manifest();
  // The erased text includes the trailing comma, so what remains is still valid JSON and the error
  // is about the missing key, not the syntax.
  body.erase(body.find(R"("created")"), std::string(R"("created":"2024-05-01T12:00:00Z",)").size());
  EXPECT_EQ(outcome(parse_manifest(body)), "missing field `created`");
  // The array form may leave the optional tail off.
  const std::string array_form =
      R"([1,"blake3","2024-05-01T12:00:00Z",[">=1",1,[]],"main",[["main","abc"]],4,1,[[")" + hash_of('a') +
      R"(","a",4]]])";
  // Nine positional values are given, and the nested engine, branch and object records are arrays
  // too. An object's order is hash, path, size, which the path check below confirms.
  auto read = parse_manifest(array_form);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(read->schema_hash.has_value());
  EXPECT_EQ(read->objects.at(0).path, "a");
}

TEST(Manifest, ValidationRulesInOrder) {
  // Both objects carry the same hash under different paths, which is allowed; it is the path that
  // must be unique. Their sizes add up to 9.
  const std::string two_objects = "[" + object("data/a", 4) + "," + object("data/b", 5, 'a') + "]";
  // Each failing body breaks one rule and leaves the others satisfied where it can. The duplicate
  // path case still has count 2 and total 4 + 5 = 9. In the overflow case the largest u64 plus 1
  // would wrap to 0, which is the total given, so a sum without an overflow check would wrongly
  // match.
  const std::pair<std::string, std::string> cases[] = {
      {manifest(), "ok"},
      {manifest("", "[]"), "default_branch `main` not present in branches list"},
      {manifest("", R"([{"name":"main","head_commit":"a"},{"name":"dev","head_commit":"b"},{"name":"main","head_commit":"c"}])"),
       "branches list contains duplicate name `main`"},
      {manifest("", R"([{"name":"main","head_commit":"a"}])", two_objects, 2, 9), "ok"},
      {manifest("", R"([{"name":"main","head_commit":"a"}])", "[" + object("data/a", 4) + "," + object("data/a", 5) + "]"),
       "objects list contains duplicate path `data/a`"},
      {manifest("", R"([{"name":"main","head_commit":"a"}])", two_objects, 3, 9), "object_count is 3 but objects.len() is 2"},
      {manifest("", R"([{"name":"main","head_commit":"a"}])",
                "[" + object("a", 18446744073709551615ull) + "," + object("b", 1) + "]", 2, 0),
       "\u03a3 objects.size_bytes overflows u64 at index 1"},
      {manifest("", R"([{"name":"main","head_commit":"a"}])", two_objects, 2, 10),
       "total_size_bytes is 10 but \u03a3 objects.size_bytes is 9"},
      {manifest("", R"([{"name":"main","head_commit":")" + hash_of('f') + R"("}])"), "ok"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(validation(body), expected) << body;

  auto m = *parse_manifest(manifest());
  m.engine_compatibility.required_capabilities = {"a", "", "a"};
  // The list also repeats "a" at index 2, but the empty string at index 1 is reported first.
  EXPECT_EQ(validate_manifest(m).error().message(), "required_capabilities contains empty string at index 1");
  m.engine_compatibility.required_capabilities = {"a", "b", "a"};
  EXPECT_EQ(validate_manifest(m).error().message(), "required_capabilities contains duplicate `a`");
  // An empty list is valid. Clearing it also matters for the steps below, which would otherwise
  // keep failing on the duplicate capability.
  m.engine_compatibility.required_capabilities = {};
  EXPECT_TRUE(validate_manifest(m));

  // The offset itself is what counts: +01:00 is 3600 seconds and -00:30 is -1800, and both are
  // refused rather than converted. A written +00:00 passes as UTC.
  m.created = *time::parse_rfc3339("2024-05-01T12:00:00+01:00");
  EXPECT_EQ(validate_manifest(m).error().message(),
            "`created` is not UTC (offset is 3600s); UTC required for persisted timestamps");
  m.created = *time::parse_rfc3339("2024-05-01T12:00:00-00:30");
  EXPECT_EQ(validate_manifest(m).error().message(),
            "`created` is not UTC (offset is -1800s); UTC required for persisted timestamps");
  m.created = *time::parse_rfc3339("2024-05-01T12:00:00+00:00");
  EXPECT_TRUE(validate_manifest(m));

  // Reading already refuses version 2, but a manifest changed in memory has not been through the
  // reader, so validation checks the version again.
  m.manifest_format_version = 2;
  EXPECT_EQ(validate_manifest(m).error().message(), "unsupported manifest_format_version 2; this build supports 1");
}

}  // namespace
}  // namespace velmor::hub::protocol
