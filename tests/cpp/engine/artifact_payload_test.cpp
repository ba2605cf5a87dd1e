// The artifact payload: exact frames, every decoding failure, and the order
// of the import steps built from a branch's sections.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/artifact/artifact_payload.h"

namespace velmor::engine {
namespace {

// Pins the artifact payload format byte by byte, then the import steps decoded from it. Payloads
// come from ArtifactSectionWriter, or from hex text where a frame must be damaged; branch_with
// wraps sections in a branch, and decode_outcome turns a decoding into one string to compare. A
// record is built by appending its fields and closing it with finish_record, which completes the
// length-prefixed frame; take_payload then hands over the bytes.
ArtifactBytes hex(std::string_view text) {
  ArtifactBytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    if (text[i] == ' ') {
      // A space is one character but the loop moves two, so stepping back one leaves a net move of
      // one: in "01 02" the space at 2 leads on to 3.
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

ArtifactBytes kv_payload(std::initializer_list<std::tuple<std::string, std::string, std::uint64_t>> rows) {
  ArtifactSectionWriter w;
  for (const auto& [k, v, t] : rows) {
    w.append_text(k);
    w.append_text(v);
    w.append_u64(t);
    EXPECT_TRUE(w.finish_record());
  }
  return w.take_payload();
}

BranchArtifact branch_with(std::vector<ArtifactSection> sections) {
  return BranchArtifact{"main", {"default"}, std::move(sections), std::nullopt};
}

// The section always claims one record and the qualifier q, whatever the payload holds. The error
// code is checked here, so callers compare the message alone.
std::string decode_outcome(ArtifactModel model, ArtifactBytes payload) {
  auto steps = decode_artifact_payload(branch_with({ArtifactSection{"default", model, "q", 1, std::move(payload)}}));
  if (steps) return "ok";
  EXPECT_EQ(steps.error().code(), "corruption.engine.artifact_payload");
  return steps.error().message();
}

TEST(ArtifactPayload, KvRecordFramesExactly) {
  // Lengths are 32-bit little-endian and the timestamp 64-bit: the body is 4 + 1 for the key, 4 +
  // 1 for the value and 8 for the time, 18 or 0x12, not counting the length itself.
  EXPECT_EQ(kv_payload({{"a", "1", 5}}), hex("12000000 01000000 61 01000000 31 0500000000000000"));
}

TEST(ArtifactPayload, DecodingFailures) {
  const std::string prefix = "artifact payload section is malformed: ";
  ArtifactBytes one = kv_payload({{"a", "1", 5}});
  // One to three bytes after a full record cannot hold the next frame's four-byte length.
  for (int extra = 1; extra <= 3; ++extra) {
    ArtifactBytes p = one;
    p.insert(p.end(), extra, 0);
    EXPECT_EQ(decode_outcome(ArtifactModel::Kv, p), prefix + "record body is truncated") << extra;
  }
  ArtifactBytes long_frame = one;
  long_frame[0] = 0x13;
  EXPECT_EQ(decode_outcome(ArtifactModel::Kv, long_frame), prefix + "record body is truncated");
  // The same frame with one byte more inside the body.
  ArtifactBytes trailing = hex("13000000 01000000 61 01000000 31 0500000000000000 00");
  // The body is now 19 bytes and they are all there, but the fields end after 18.
  EXPECT_EQ(decode_outcome(ArtifactModel::Kv, trailing), prefix + "record carries trailing bytes");
  EXPECT_EQ(decode_outcome(ArtifactModel::Kv, hex("05000000 09000000 61")), prefix + "field is truncated");
  EXPECT_EQ(decode_outcome(ArtifactModel::Json, hex("0d000000 01000000 ff 00000000 0500000000000000")),
            prefix + "string field is not UTF-8");
  // Graph: header with option tag 2; a node with tag 2; a tag as the last byte.
  EXPECT_EQ(decode_outcome(ArtifactModel::Graph, hex("01000000 02")), prefix + "unknown option tag");
  EXPECT_EQ(decode_outcome(ArtifactModel::Graph, hex("01000000 00 01000000 02")), prefix + "unknown graph record tag");
  EXPECT_EQ(decode_outcome(ArtifactModel::Graph, hex("01000000 00 01000000 00")), prefix + "record body is truncated");
  // Vector: collection record, then a vector whose count exceeds its bytes.
  EXPECT_EQ(decode_outcome(ArtifactModel::Vector,
                           hex("0c000000 00000000 0100000000000000 0d000000 01000000 6b 02000000 00000000")),
            prefix + "embedding field is truncated");
  EXPECT_EQ(decode_outcome(ArtifactModel::Kv, {}), "ok");
  // Empty values and an empty embedding decode.
  EXPECT_EQ(decode_outcome(ArtifactModel::Kv, kv_payload({{"", "", 1}})), "ok");
  // The collection's config text is empty and still passes, so its JSON is not parsed at this
  // stage.
  EXPECT_EQ(decode_outcome(ArtifactModel::Vector,
                           hex("0c000000 00000000 0100000000000000 12000000 01000000 6b 00000000 00 0100000000000000")),
            "ok");
}

TEST(ArtifactPayload, KvRunsAreSplitByTimestampChanges) {
  auto steps = decode_artifact_payload(
      branch_with({{"default", ArtifactModel::Kv, std::nullopt, 4, kv_payload({{"a", "", 5}, {"b", "", 5}, {"c", "", 7}, {"d", "", 5}})}}));
  ASSERT_TRUE(steps) << steps.error().display();
  ASSERT_EQ(steps->size(), 3u);
  std::vector<std::pair<std::uint64_t, std::size_t>> got;
  for (const auto& s : *steps) got.emplace_back(s.timestamp, std::get<ImportKvBatch>(s.step).pairs.size());
  // The runs are a and b at 5, c at 7, d at 5. Sorting by time puts d second but does not join it
  // to the first run.
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::size_t>>{{5, 2}, {5, 1}, {7, 1}}));
  // The ordinal is the index of the run's first record, here d at 3, not the number of the run.
  EXPECT_EQ((*steps)[1].record_ordinal, 3);
}

ArtifactBytes graph_payload(std::vector<std::uint64_t> node_times) {
  ArtifactSectionWriter w;
  w.write_optional_field(std::nullopt);
  EXPECT_TRUE(w.finish_record());
  int n = 0;
  for (std::uint64_t t : node_times) {
    w.append_tag(0);
    w.append_text("n" + std::to_string(n++));
    w.append_text("{}");
    w.append_u64(t);
    EXPECT_TRUE(w.finish_record());
  }
  return w.take_payload();
}

TEST(ArtifactPayload, GraphHeaderTakesTheSmallestNodeTimestampAndSortsFirst) {
  auto steps = decode_artifact_payload(branch_with({
      {"default", ArtifactModel::Kv, std::nullopt, 1, kv_payload({{"k", "v", 5}})},
      {"default", ArtifactModel::Graph, "g", 3, graph_payload({9, 4})},
      {"default", ArtifactModel::Kv, std::nullopt, 1, kv_payload({{"k", "v", 3}})},
  }));
  ASSERT_TRUE(steps) << steps.error().display();
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::int64_t>> order;
  for (const auto& s : *steps) order.emplace_back(s.timestamp, s.section_ordinal, s.record_ordinal);
  // An entry is timestamp, section, record. The graph's header takes min(9, 4) = 4 and record -1,
  // so it precedes the node at 4; the header is record 0 in the payload, so the nodes are 1 and 2.
  EXPECT_EQ(order, (std::vector<std::tuple<std::uint64_t, std::uint64_t, std::int64_t>>{
                       {3, 2, 0}, {4, 1, -1}, {4, 1, 2}, {5, 0, 0}, {9, 1, 1}}));
  EXPECT_FALSE(std::get<ImportGraph>((*steps)[1].step).header_only);

  auto header_only = decode_artifact_payload(branch_with({{"default", ArtifactModel::Graph, "g", 1, graph_payload({})}}));
  ASSERT_TRUE(header_only);
  ASSERT_EQ(header_only->size(), 1u);
  EXPECT_TRUE(std::get<ImportGraph>(header_only->front().step).header_only);
  // Without a header record there is no graph to create, so no step comes out.
  auto empty = decode_artifact_payload(branch_with({{"default", ArtifactModel::Graph, "g", 0, {}}}));
  EXPECT_TRUE(empty && empty->empty());
}

TEST(ArtifactPayload, AMalformedSecondBranchFailsTheWholeRead) {
  std::vector<BranchArtifact> bundle = {
      branch_with({{"default", ArtifactModel::Kv, std::nullopt, 1, kv_payload({{"a", "1", 5}})}}),
      branch_with({{"default", ArtifactModel::Kv, std::nullopt, 1, hex("01")}}),
  };
  auto read = read_artifact_payload(bundle);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "artifact payload section is malformed: record body is truncated");
}

TEST(ArtifactPayload, SectionsWithoutRecordsAreNotPushed) {
  std::vector<ArtifactSection> sections;
  ArtifactSectionWriter empty;
  push_artifact_section("default", ArtifactModel::Kv, std::nullopt, empty, sections);
  EXPECT_TRUE(sections.empty());
  ArtifactSectionWriter one;
  one.write_optional_field(std::string("{}"));
  ASSERT_TRUE(one.finish_record());
  push_artifact_section("default", ArtifactModel::Graph, "g", one, sections);
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].record_count, 1u);
  // The body is 7 bytes: option tag 1, the length 2 in four bytes, then the two characters.
  EXPECT_EQ(sections[0].payload, hex("07000000 01 02000000 7b7d"));
}

}  // namespace
}  // namespace velmor::engine
