// The vector index manifest codec: round trips, the size bound, the checksum
// over the canonical body, the refusals in order, expected identities and
// the caps of a forked copy.

#include <gtest/gtest.h>

#include <string>

#include "engine/data/vector_index/vector_index_manifest.h"

namespace velmor::engine {
namespace {

// Repeating one byte makes the printed id predictable: filled_branch(2) appears in the JSON as
// 02020202-0202-0202-0202-020202020202, the text that the literals and find calls below rely on.
BranchId filled_branch(std::uint8_t b) {
  BranchId::Bytes bytes{};
  bytes.fill(b);
  return BranchId(bytes);
}

// Baseline ref that the tests alter one field at a time. Without a cap argument the ref is
// uncapped, which the canonical text writes as null rather than leaving the field out.
StoredArtifactRef ref(std::string id, std::optional<std::uint64_t> cap = std::nullopt) {
  StoredArtifactRef r;
  r.artifact_id = std::move(id);
  r.source_id = "src";
  r.source_branch_id = filled_branch(2);
  r.source_generation = 1;
  r.covered_commit_version = 12;
  r.fork_version_cap = cap;
  r.index_kind = VectorIndexKind::Flat;
  r.vector_dimension = 3;
  r.metric = VectorMetric::Euclidean;
  r.vector_count = 100;
  r.derived_bytes = 4567;
  // The largest 64-bit value. A parser that passed numbers through a double would round it to
  // 2^64, so the round trip also proves that integers stay exact.
  r.checksum = 18446744073709551615ULL;
  return r;
}

// The default refs cover both forms of the cap, none and 7, and the collection name carries quotes
// and a newline so that string escaping is exercised. policy_version keeps its default, which the
// text below shows to be 1.
StoredManifestBody body(std::vector<StoredArtifactRef> refs = {ref("a"), ref("b", 7)}) {
  StoredManifestBody b;
  b.manifest_generation = 3;
  b.branch_id = filled_branch(2);
  b.branch_generation = 1;
  b.space = "default";
  b.collection = "docs \"quoted\"\n";
  b.collection_generation = 9;
  b.artifact_refs = std::move(refs);
  b.active_delta_count = 4;
  return b;
}

// Puts the format version byte 0x01 in front of the JSON text. A test that needs another version
// has to build its bytes directly.
storage::Bytes value_of(std::string text) { return storage::bytes_of("\x01" + text); }

// The stored value of `body_text` with a checksum over the canonical form of `canonical`.
std::string envelope(std::uint64_t checksum, const std::string& body_text) {
  // The checksum is taken as given and need not match the body. That lets a test pair an altered
  // body with the checksum of the unaltered one.
  return "{\"checksum\":" + std::to_string(checksum) + ",\"body\":" + body_text + "}";
}

// Joins code and message with a blank, so one string comparison checks both. A value that decodes
// unexpectedly shows up as "<decoded>" instead of dereferencing a missing error.
std::string failure(const storage::Bytes& value) {
  auto decoded = decode_vector_index_manifest(value);
  return decoded ? "<decoded>" : decoded.error().code() + " " + decoded.error().message();
}

TEST(VectorIndexManifest, RoundTripsThroughTheEncoder) {
  // The second body has no refs at all, so an empty artifact_refs list must survive the round trip
  // too.
  for (const StoredManifestBody& b : {body(), body({})}) {
    auto value = encode_vector_index_manifest(b);
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)[0], 0x01);
    auto decoded = decode_vector_index_manifest(*value);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, b);
  }
  const std::string text = serialize_manifest_body(body({ref("a")}));
  // Pins field order, spacing, escapes and number format. The checksum is computed over exactly
  // this text, so any change here would make manifests that are already stored fail their
  // checksum.
  EXPECT_EQ(text,
            "{\"manifest_generation\":3,\"branch_id\":\"02020202-0202-0202-0202-020202020202\",\"branch_generation\":1,"
            "\"space\":\"default\",\"collection\":\"docs \\\"quoted\\\"\\n\",\"collection_generation\":9,"
            "\"policy_version\":1,\"artifact_refs\":[{\"artifact_id\":\"a\",\"source_id\":\"src\","
            "\"source_branch_id\":\"02020202-0202-0202-0202-020202020202\",\"source_generation\":1,"
            "\"covered_commit_version\":12,\"fork_version_cap\":null,\"index_kind\":\"flat\",\"vector_dimension\":3,"
            "\"metric\":\"euclidean\",\"vector_count\":100,\"derived_bytes\":4567,\"checksum\":18446744073709551615}],"
            "\"active_delta_count\":4}");
}

TEST(VectorIndexManifest, SizeBoundIsTestedBeforeParsing) {
  // A stored value padded with blanks inside the envelope to exactly 65536 bytes.
  StoredManifestBody b = body({ref("a")});
  // With an id of 60001 characters the encoded value comes close to the bound but stays under it,
  // leaving room for the padding below.
  b.artifact_refs[0].artifact_id.append(60000, 'x');
  auto exact = encode_vector_index_manifest(b);
  ASSERT_TRUE(exact);
  // The blanks go in just before the closing brace, between JSON tokens. The canonical body does
  // not contain them, so the checksum still matches and size alone is under test.
  exact->insert(exact->end() - 1, 65536 - exact->size(), ' ');
  ASSERT_EQ(exact->size(), 65536u);
  EXPECT_TRUE(decode_vector_index_manifest(*exact));
  storage::Bytes longer = *exact;
  // One byte past the bound. A blank after the envelope is otherwise legal, so the refusal can
  // come from nothing but the length.
  longer.push_back(' ');
  EXPECT_EQ(failure(longer), "data_loss.engine.vector_index_manifest stored vector index manifest is too large");
  // The id alone now has 66001 characters, more than 65536. The encoder blames its argument with
  // invalid_argument, where the decoder reports data_loss for a stored value.
  b.artifact_refs[0].artifact_id.append(6000, 'x');
  auto refused = encode_vector_index_manifest(b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "invalid_argument.engine.vector_index_manifest");
  EXPECT_EQ(refused.error().message(), "vector index manifest is too large");
}

TEST(VectorIndexManifest, ChecksumCoversTheCanonicalBody) {
  const StoredManifestBody b = body({ref("a")});
  // Taken over the canonical text of b, not over the differently written text below. Decoding must
  // therefore rebuild the canonical form from the parsed fields before it compares.
  const std::uint64_t checksum = fnv1a_64(serialize_manifest_body(b));
  // Differs from the canonical text in key order and whitespace, adds an unknown field, leaves out
  // fork_version_cap and writes the kind as {"flat":null}. None of this changes the parsed body,
  // so the checksum of b still fits.
  const std::string reordered =
      " { \"collection\" : \"docs \\\"quoted\\\"\\n\", \"unknown\": [1, {\"x\": null}],\n"
      "\"manifest_generation\":3,\"branch_id\":\"02020202-0202-0202-0202-020202020202\",\"branch_generation\":1,"
      "\"space\":\"default\",\"collection_generation\":9,\"policy_version\":1,\"active_delta_count\":4,"
      "\"artifact_refs\":[ {\"source_id\":\"src\",\"artifact_id\":\"a\","
      "\"source_branch_id\":\"02020202-0202-0202-0202-020202020202\",\"source_generation\":1,"
      "\"covered_commit_version\":12,\"index_kind\":{\"flat\":null},\"vector_dimension\":3,"
      "\"metric\":\"euclidean\",\"vector_count\":100,\"derived_bytes\":4567,\"checksum\":18446744073709551615} ]}\t";
  auto decoded = decode_vector_index_manifest(value_of(envelope(checksum, reordered) + " \r\n"));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, b);
  // A changed value, whatever its form, fails.
  std::string changed = reordered;
  // The replacement has the same 18 characters' length and stays well formed, so parsing succeeds
  // and the mismatch is found by the checksum.
  changed.replace(changed.find("\"vector_count\":100"), 18, "\"vector_count\":101");
  EXPECT_EQ(failure(value_of(envelope(checksum, changed))),
            "data_loss.engine.vector_index_manifest stored vector index manifest checksum does not match");
}

TEST(VectorIndexManifest, RefusalsInOrder) {
  // Dereferences without a check because the encoder accepts these bodies: a policy version of 2,
  // an empty source, dimension 0 and duplicates are refused on decoding. Their checksums are
  // right, so each case reaches the check it is meant for.
  const auto encoded = [](StoredManifestBody b) { return *encode_vector_index_manifest(b); };
  StoredManifestBody policy2 = body();
  policy2.policy_version = 2;
  StoredManifestBody empty_source = body({ref("a"), ref("b")});
  empty_source.artifact_refs[1].source_id.clear();
  StoredManifestBody zero_dimension = body({ref("a")});
  zero_dimension.artifact_refs[0].vector_dimension = 0;
  // The two refs share an artifact id but differ in kind and source. They still count as
  // duplicates, so neither of those fields helps to tell refs apart.
  StoredManifestBody duplicate = body({ref("a"), ref("a")});
  duplicate.artifact_refs[1].index_kind = VectorIndexKind::Hnsw;
  duplicate.artifact_refs[1].source_id = "other";
  const std::string canonical = serialize_manifest_body(body({}));
  // Belongs to the unaltered body. The altered bodies that use it are reported as undecodable, not
  // as a checksum mismatch, which shows that parsing comes before the checksum.
  const std::uint64_t sum = fnv1a_64(canonical);
  std::string reserved_space = canonical;
  reserved_space.replace(reserved_space.find("\"default\""), 9, "\"_hidden\"");
  std::string upper_kind = serialize_manifest_body(body({ref("a")}));
  upper_kind.replace(upper_kind.find("\"flat\""), 6, "\"FLAT\"");
  std::string no_checksum = serialize_manifest_body(body({ref("a")}));
  no_checksum.replace(no_checksum.find(",\"checksum\":18446744073709551615"), 31, "");
  std::string braced_branch = canonical;
  // Puts a stray brace inside the quotes of the branch id. This body has no refs, so the first
  // match is the manifest's own branch_id.
  braced_branch.replace(braced_branch.find("\"02020202"), 1, "\"{");

  const std::vector<std::pair<storage::Bytes, std::string>> cases = {
      {storage::Bytes{}, "data_loss.engine.vector_index_manifest stored vector index manifest has an unknown format version"},
      {storage::bytes_of("\x02{}"), "data_loss.engine.vector_index_manifest stored vector index manifest has an unknown format version"},
      {storage::bytes_of("\x01"), "data_loss.engine.vector_index_manifest stored vector index manifest cannot be decoded: "},
      {value_of(envelope(sum, reserved_space)), "data_loss.engine.vector_index_manifest stored vector index manifest cannot be decoded: "},
      {value_of(envelope(sum, upper_kind)), "data_loss.engine.vector_index_manifest stored vector index manifest cannot be decoded: unknown variant `FLAT`, expected `flat` or `hnsw`"},
      {value_of(envelope(sum, no_checksum)), "data_loss.engine.vector_index_manifest stored vector index manifest cannot be decoded: missing field `checksum`"},
      {value_of(envelope(sum, braced_branch)), "data_loss.engine.vector_index_manifest stored vector index manifest cannot be decoded: invalid branch id text"},
      {encoded(policy2), "failed_precondition.engine.vector_index_manifest vector index manifest policy version is not supported"},
      {encoded(empty_source), "data_loss.engine.vector_index_manifest stored vector index manifest contains an empty artifact identity"},
      {encoded(zero_dimension), "data_loss.engine.vector_index_manifest stored vector index manifest contains an invalid dimension"},
      {encoded(duplicate), "data_loss.engine.vector_index_manifest stored vector index manifest contains duplicate artifact refs"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(expected);
    const std::string got = failure(value);
    // Compares a prefix because some expectations end at "cannot be decoded: " and leave the
    // parser's own detail open.
    EXPECT_TRUE(got.starts_with(expected)) << got;
  }
  // A missing cap and a missing covered version read as none and 0.
  std::string sparse = serialize_manifest_body(body({ref("a")}));
  // These two fields may be absent in stored text. The refs' other fields are not optional in this
  // way, as the missing checksum case above shows.
  const std::string absent = "\"covered_commit_version\":12,\"fork_version_cap\":null,";
  sparse.replace(sparse.find(absent), absent.size(), "");
  StoredManifestBody expected = body({ref("a")});
  expected.artifact_refs[0].covered_commit_version = 0;
  // The checksum is that of the body with the defaults written out, 0 and null, since the decoder
  // serializes the parsed fields and not the sparse text it was given.
  auto decoded = decode_vector_index_manifest(value_of(envelope(fnv1a_64(serialize_manifest_body(expected)), sparse)));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, expected);
}

TEST(VectorIndexManifest, ExpectedIdentityOfARef) {
  StoredArtifactRef r = ref("a");
  // Space, collection and collection generation 9 come from the caller, the rest from the ref.
  // source_branch_id fills both branch fields of the identity, hence filled_branch(2) twice below.
  auto id = expected_artifact_identity("default", "docs", 9, r, VectorIndexKind::Flat);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (VectorArtifactIdentity{"a", filled_branch(2), "default", "docs", 9, "src", filled_branch(2), 1, 3,
                                         VectorMetric::Euclidean}));
  const auto message = [](const StoredArtifactRef& r, VectorIndexKind kind) {
    auto id = expected_artifact_identity("default", "docs", 9, r, kind);
    return id ? std::string("<ok>") : id.error().code() + " " + id.error().message();
  };
  EXPECT_EQ(message(r, VectorIndexKind::Hnsw),
            "invalid_argument.engine.vector_artifact manifest artifact ref is not an HNSW vector artifact");
  r.index_kind = VectorIndexKind::Hnsw;
  EXPECT_EQ(message(r, VectorIndexKind::Flat),
            "invalid_argument.engine.vector_artifact manifest artifact ref is not a flat vector artifact");
  r = ref(std::string(1025, 'a'));
  EXPECT_EQ(message(r, VectorIndexKind::Flat),
            "invalid_argument.engine.vector_artifact artifact id is not a valid vector artifact identity component");
  r = ref("a");
  // The explicit length 2 keeps the NUL byte in the string. Built from the literal alone, the id
  // would be a plain "s" and pass.
  r.source_id = std::string("s\0", 2);
  EXPECT_EQ(message(r, VectorIndexKind::Flat),
            "invalid_argument.engine.vector_artifact artifact source id is not a valid vector artifact identity component");
  r = ref("a");
  r.vector_dimension = 40000;
  // The decoder lets dimension 40000 through, unlike 0. The upper range is checked when the
  // identity is formed, so a decoded manifest can still hold refs that no search can use.
  EXPECT_TRUE(decode_vector_index_manifest(*encode_vector_index_manifest(body({r}))));
  EXPECT_EQ(message(r, VectorIndexKind::Flat),
            "invalid_argument.engine.vector_artifact flat vector artifact dimension is outside the supported range");
}

TEST(VectorIndexManifest, ForkCopyCapsEveryRef) {
  // Covers a missing cap, caps above, equal to and below the fork version, and both ends of the
  // 64-bit range.
  const std::vector<StoredArtifactRef> refs = {ref("a"), ref("b", 10), ref("c", 7), ref("d", 3),
                                               ref("e", 18446744073709551615ULL), ref("f", 0)};
  const std::vector<StoredArtifactRef> capped = artifact_refs_for_fork(refs, 7);
  ASSERT_EQ(capped.size(), refs.size());
  // Each cap becomes the smaller of its old value and 7, with a missing one counting as unbounded:
  // 10 becomes 7, 3 stays 3. A cap of 0 is a real cap and must not be mistaken for a missing one.
  const std::vector<std::optional<std::uint64_t>> caps = {7, 7, 7, 3, 7, 0};
  for (std::size_t i = 0; i < refs.size(); ++i) {
    EXPECT_EQ(capped[i].fork_version_cap, caps[i]);
    StoredArtifactRef same = capped[i];
    // Restoring the old cap must give back the original ref, which proves that no other field was
    // touched.
    same.fork_version_cap = refs[i].fork_version_cap;
    EXPECT_EQ(same, refs[i]);
  }
  EXPECT_EQ(refs[0].fork_version_cap, std::nullopt);
  EXPECT_TRUE(artifact_refs_for_fork({}, 7).empty());
  // A later fork version does not raise a cap: the smaller of 10 and 15 is 10.
  EXPECT_EQ(artifact_refs_for_fork({ref("a", 10)}, 15)[0].fork_version_cap, 10u);

  // The copy takes the new branch's id and generation and starts at manifest generation 1 instead
  // of 3. The refs keep their source branch, because the files they name were built from the
  // parent's rows.
  StoredManifestBody copy = manifest_body_for_branch(body(), filled_branch(5), 2, 50);
  EXPECT_EQ(copy.manifest_generation, 1u);
  EXPECT_EQ(copy.branch_id, filled_branch(5));
  EXPECT_EQ(copy.branch_generation, 2u);
  EXPECT_EQ(copy.collection_generation, 9u);
  EXPECT_EQ(copy.active_delta_count, 4u);
  EXPECT_EQ(copy.artifact_refs[0].fork_version_cap, 50u);
  EXPECT_EQ(copy.artifact_refs[1].fork_version_cap, 7u);
  EXPECT_EQ(copy.artifact_refs[0].source_branch_id, filled_branch(2));
}

}  // namespace
}  // namespace velmor::engine
