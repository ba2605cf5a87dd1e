// Row key layouts are stored data: these tests pin the exact bytes of every
// family's keys and control keys, the prefix relations scans rely on, and the
// scan bounds derived from keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/panic.h"
#include "engine/persistence/control_keys.h"
#include "engine/persistence/engine_storage_space.h"
#include "engine/persistence/key_components.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/scan_bounds.h"
#include "key_test_support.h"

namespace velmor::engine {
namespace {

using storage::Bytes;
using storage::view_of;
using testing::concat;
using testing::hex_bytes;
using testing::hex_of;
using namespace std::string_view_literals;

constexpr std::string_view kDefault = "default";
// Spelled out as raw bytes rather than taken from a key builder, so the expected values below do
// not depend on the code under test. The length is two bytes, high byte first.
const Bytes kDefaultHeader = hex_bytes("00 07 64 65 66 61 75 6C 74");  // length + "default"

// The size check has to come first: this form of std::equal reads prefix.size() bytes from the key
// and would run past the end of a shorter one. An empty prefix matches any key.
bool starts_with(const Bytes& key, const Bytes& prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

TEST(RowKeyLayout, WorkedExamplesMatchTheirBytes) {
  struct Case {
    const char* name;
    Bytes actual;
    Bytes expected;
  };
  // Row keys share one shape: 0x01, a family tag, the space with its length, then the family's own
  // parts. An absent branch in a binding target is still written, as the empty component 00 00, so
  // the parts after it keep their order. The index entry puts FF between the value and the
  // document key, and that key has no length of its own. Sequence 258 ends in 01 02, which pins
  // high byte first. The sv suffix matters in the event case: a plain literal would be cut at its
  // first zero byte.
  const Case cases[] = {
      {"kv key a", build_row_key(RowFamily::KvPair, kDefault, "a"),
       hex_bytes("01 6B 00 07 64 65 66 61 75 6C 74 61")},
      {"event sequence 1", build_row_key(RowFamily::Event, kDefault, view_of("\0\0\0\0\0\0\0\x01"sv)),
       hex_bytes("01 65 00 07 64 65 66 61 75 6C 74 00 00 00 00 00 00 00 01")},
      {"event sequence via sequence_bytes",
       [] {
         // The array needs a name because the view only points at it; it has to stay alive until
         // build_row_key has returned its own Bytes.
         auto seq = sequence_bytes(1);
         return build_row_key(RowFamily::Event, kDefault, storage::BytesView(seq));
       }(),
       hex_bytes("01 65 00 07 64 65 66 61 75 6C 74 00 00 00 00 00 00 00 01")},
      {"binding of node n in graph g to kv k1",
       graph_binding_row_key(kDefault, GraphBindingTarget{PrimitiveKind::Kv, std::nullopt, "default", "k1"}, "g",
                             "n"),
       hex_bytes("01 62 00 07 64 65 66 61 75 6C 74 00 02 6B 76 00 00 00 07 64 65 66 61 75 6C 74 00 02 6B 31 "
                 "00 01 67 00 01 6E")},
      {"outgoing edge a-x->b", graph_out_edge_row_key(kDefault, "g", "a", "x", "b"),
       hex_bytes("01 6F 00 07 64 65 66 61 75 6C 74 00 01 67 00 01 61 00 01 78 00 01 62")},
      {"reverse edge a-x->b", graph_reverse_edge_row_key(kDefault, "g", "b", "x", "a"),
       hex_bytes("01 72 00 07 64 65 66 61 75 6C 74 00 01 67 00 01 62 00 01 78 00 01 61")},
      {"json index entry of d1 in age for the number 1",
       json_index_entry_key(kDefault, "age", hex_bytes("BF F0 00 00 00 00 00 00"), "d1"),
       hex_bytes("01 69 00 07 64 65 66 61 75 6C 74 00 03 61 67 65 BF F0 00 00 00 00 00 00 FF 64 31")},
      {"vector index manifest key of docs", vector_index_manifest_key(kDefault, "docs"),
       concat({Bytes{0x01}, storage::bytes_of("vector:index-manifest:"),
               hex_bytes("00 07 64 65 66 61 75 6C 74 00 04 64 6F 63 73")})},
      {"event metadata row", build_row_key(RowFamily::EventLogMetadata, kDefault, kEventMetadataSuffix),
       concat({hex_bytes("01 45"), kDefaultHeader, storage::bytes_of("meta")})},
      {"event type index", event_type_index_key(kDefault, "ab", 258),
       concat({hex_bytes("01 74"), kDefaultHeader, hex_bytes("00 02 61 62 00 00 00 00 00 00 01 02")})},
      {"vector row", vector_row_key(kDefault, "c", "k"),
       concat({hex_bytes("01 76"), kDefaultHeader, hex_bytes("00 01 63 6B")})},
      {"vector rows prefix", vector_rows_prefix(kDefault, "c"),
       concat({hex_bytes("01 76"), kDefaultHeader, hex_bytes("00 01 63")})},
      {"vector collection", vector_collection_row_key(kDefault, "c"),
       concat({hex_bytes("01 63"), kDefaultHeader, hex_bytes("00 01 63")})},
      {"graph metadata", graph_metadata_row_key(kDefault, "g"),
       concat({hex_bytes("01 67"), kDefaultHeader, hex_bytes("00 01 67")})},
      {"graph ontology", graph_ontology_row_key(kDefault, "g"),
       concat({hex_bytes("01 79"), kDefaultHeader, hex_bytes("00 01 67")})},
      {"graph type index", graph_type_index_row_key(kDefault, "g", "T", "n"),
       concat({hex_bytes("01 54"), kDefaultHeader, hex_bytes("00 01 67 00 01 54 00 01 6E")})},
      {"json index definition", json_index_key(RowFamily::JsonIndexDefinition, kDefault, "age"),
       concat({hex_bytes("01 6D"), kDefaultHeader, hex_bytes("00 03 61 67 65")})},
      {"json document", build_row_key(RowFamily::JsonDocument, kDefault, "d1"),
       concat({hex_bytes("01 6A"), kDefaultHeader, hex_bytes("64 31")})},
  };
  for (const auto& c : cases) {
    // Comparing hex text instead of raw bytes makes a failure show both layouts in the same
    // notation as the table.
    EXPECT_EQ(hex_of(c.actual), hex_of(c.expected)) << c.name;
  }
}

// 65535 is the largest length two bytes can hold, so this is the last space name that fits; one
// byte more is the panic case in OversizedComponentsAreDefects.
TEST(RowKeyLayout, SpaceOfMaximumLengthWritesLengthFFFF) {
  const std::string space(65535, 's');
  const Bytes key = build_row_key(RowFamily::KvPair, space, "k");
  // Four fixed bytes (0x01, the tag, two length bytes), the space name, then the one-byte raw
  // tail. This is an ASSERT because the lines below index into the key.
  ASSERT_EQ(key.size(), 4u + 65535u + 1u);
  EXPECT_EQ(key[2], 0xFF);
  EXPECT_EQ(key[3], 0xFF);
  EXPECT_EQ(key.back(), 'k');
}

TEST(RowKeyLayout, FamilyPrefixCoversItsSpaceOnly) {
  // Without a suffix the builder stops after the space name, which gives the scan prefix for one
  // family in one space: 4 + 7 = 11 bytes here.
  const Bytes prefix = build_row_key(RowFamily::KvPair, kDefault);
  EXPECT_EQ(prefix.size(), 4u + kDefault.size());
  EXPECT_TRUE(starts_with(build_row_key(RowFamily::KvPair, kDefault, "anything"), prefix));
  // A space whose name begins with the same bytes has another length header.
  EXPECT_FALSE(starts_with(build_row_key(RowFamily::KvPair, "defaults", "x"), prefix));
  // Same space but another family: the keys already part at the second byte, 6A against 6B.
  EXPECT_FALSE(starts_with(build_row_key(RowFamily::JsonDocument, kDefault, "x"), prefix));
}

TEST(RowKeyLayout, LengthHeadersKeepComponentsApart) {
  // Joined without lengths, both pairs would read "gab" and two different nodes would share one
  // key.
  EXPECT_NE(graph_node_row_key(kDefault, "g", "ab"), graph_node_row_key(kDefault, "ga", "b"));
  // The node prefix of graph a is not a prefix of the nodes of graph ab.
  EXPECT_FALSE(starts_with(graph_node_row_key(kDefault, "ab", "n"), graph_node_prefix(kDefault, "a")));
  // The matching case, so that the check above cannot pass merely because the prefix matches
  // nothing.
  EXPECT_TRUE(starts_with(graph_node_row_key(kDefault, "a", "n"), graph_node_prefix(kDefault, "a")));
}

TEST(RowKeyLayout, EdgePrefixesNestInComponentOrder) {
  // Outgoing edges are ordered graph, source, type, target. Each shorter prefix ends on a
  // component boundary, so a scan can list a graph's edges, one node's edges, or one node's edges
  // of one type.
  const Bytes out = graph_out_edge_row_key(kDefault, "g", "a", "x", "b");
  EXPECT_TRUE(starts_with(out, graph_out_edge_prefix(kDefault, "g")));
  EXPECT_TRUE(starts_with(out, graph_out_edge_node_prefix(kDefault, "g", "a")));
  EXPECT_TRUE(starts_with(out, graph_out_edge_type_prefix(kDefault, "g", "a", "x")));
  EXPECT_FALSE(starts_with(out, graph_out_edge_node_prefix(kDefault, "g", "b")));

  // The same edge a-x->b with its ends swapped: the target b comes before the type and the source
  // a comes last. That order is what lets a prefix scan find the edges arriving at b.
  const Bytes in = graph_reverse_edge_row_key(kDefault, "g", "b", "x", "a");
  EXPECT_TRUE(starts_with(in, graph_reverse_edge_type_prefix(kDefault, "g", "b", "x")));
  EXPECT_TRUE(starts_with(in, graph_reverse_edge_node_prefix(kDefault, "g", "b")));
  EXPECT_TRUE(starts_with(in, graph_reverse_edge_prefix(kDefault, "g")));

  const Bytes typed = graph_type_index_row_key(kDefault, "g", "Person", "n1");
  EXPECT_TRUE(starts_with(typed, graph_type_index_type_prefix(kDefault, "g", "Person")));
  EXPECT_TRUE(starts_with(typed, graph_type_index_prefix(kDefault, "g")));
  // "Per" begins "Person" as text, but its length header is 00 03 against 00 06, so a scan for one
  // type does not pick up a longer type name.
  EXPECT_FALSE(starts_with(typed, graph_type_index_type_prefix(kDefault, "g", "Per")));
}

TEST(RowKeyLayout, JsonIndexKeysDifferOnlyInTagAndShareValuePrefix) {
  Bytes definition = json_index_key(RowFamily::JsonIndexDefinition, kDefault, "age");
  Bytes entries = json_index_key(RowFamily::JsonIndexEntry, kDefault, "age");
  ASSERT_EQ(definition.size(), entries.size());
  EXPECT_EQ(definition[1], 'm');
  EXPECT_EQ(entries[1], 'i');
  // With the tag byte made equal, comparing the whole keys proves that no other byte differs.
  definition[1] = entries[1];
  EXPECT_EQ(definition, entries);

  const Bytes value = hex_bytes("BF F0 00 00 00 00 00 00");
  Bytes value_prefix = json_index_key(RowFamily::JsonIndexEntry, kDefault, "age", value);
  // The entry key writes FF after the value, so the prefix for "every document with this value"
  // must include it. Documents d1 and zz then both fall under the same prefix.
  value_prefix.push_back(0xFF);
  EXPECT_TRUE(starts_with(json_index_entry_key(kDefault, "age", value, "d1"), value_prefix));
  EXPECT_TRUE(starts_with(json_index_entry_key(kDefault, "age", value, "zz"), value_prefix));
}

TEST(RowKeyLayout, BindingTargetWithBranchAndEveryKind) {
  Bytes buffer;
  // Component order is kind, branch, space, key, each with its length. Here the branch is present
  // as 00 04 "main", where the binding example above has 00 00 for none.
  write_binding_target_components(buffer, GraphBindingTarget{PrimitiveKind::Graph, "main", "s", "k"});
  EXPECT_EQ(hex_of(buffer), hex_of(hex_bytes("00 05 67 72 61 70 68 00 04 6D 61 69 6E 00 01 73 00 01 6B")));

  // These texts are written into binding keys (kv appears there as 00 02 6B 76), so changing one
  // would change stored bytes.
  const std::pair<PrimitiveKind, const char*> kinds[] = {{PrimitiveKind::Kv, "kv"},
                                                          {PrimitiveKind::Json, "json"},
                                                          {PrimitiveKind::Vector, "vector"},
                                                          {PrimitiveKind::Event, "event"},
                                                          {PrimitiveKind::Graph, "graph"}};
  for (auto [kind, text] : kinds) {
    EXPECT_EQ(primitive_kind_text(kind), text);
    EXPECT_EQ(primitive_kind_from_text(text), kind);
  }
  // Lookup is case-sensitive, and an unknown text gives nullopt.
  EXPECT_EQ(primitive_kind_from_text("KV"), std::nullopt);
}

TEST(ControlKeys, BytesAndLengths) {
  struct Case {
    Bytes key;
    std::string text;  // after the 0x01
    // Counts the leading 0x01 as well: "identity" has 8 letters and its key has 9 bytes.
    std::size_t length;
  };
  const Case fixed[] = {
      {default_branch_key(), "branch:default", 15},
      {branch_index_key(), "branch:index", 13},
      {pending_branch_index_key(), "branch:pending-index", 21},
      {space_index_key(), "space:index", 12},
      {storage_space_registry_key(), "registry:storage-spaces", 24},
      {migrations_registry_key(), "registry:migrations", 20},
      {capabilities_registry_key(), "registry:capabilities", 22},
      {identity_key(), "identity", 9},
      {local_instance_identity_key(), "identity:local-instance", 24},
      {remote_origin_key(), "provenance:remote-origin", 25},
  };
  for (const auto& c : fixed) {
    EXPECT_EQ(c.key, concat({Bytes{0x01}, storage::bytes_of(c.text)})) << c.text;
    EXPECT_EQ(c.key.size(), c.length) << c.text;
  }

  // The prefix constants already contain the 0x01: "branch:" is 7 characters, the constant 8
  // bytes. Code that appends to them must not add the byte again.
  EXPECT_EQ(kBranchRecordKeyPrefix.size(), 8u);
  EXPECT_EQ(kPendingBranchKeyPrefix.size(), 16u);
  EXPECT_EQ(kSpaceRecordKeyPrefix.size(), 7u);
  EXPECT_EQ(kReservedSpaceKeyPrefix.size(), 16u);
  EXPECT_EQ(kVectorIndexManifestKeyPrefix.size(), 23u);

  EXPECT_EQ(branch_record_key("main"), concat({Bytes{0x01}, storage::bytes_of("branch:"), hex_bytes("00 04"),
                                               storage::bytes_of("main")}));
  // Prefix of 8, two length bytes, then the name: 10 + 4 = 14.
  EXPECT_EQ(branch_record_key("main").size(), 10u + 4u);
  EXPECT_EQ(pending_branch_key("main").size(), 18u + 4u);
  EXPECT_EQ(space_record_key("default").size(), 9u + 7u);
  EXPECT_EQ(reserved_space_key("_system_"), concat({Bytes{0x01}, storage::bytes_of("space:reserved:"),
                                                    hex_bytes("00 08"), storage::bytes_of("_system_")}));
  // Two components follow this prefix, each with its own length: 23 + 2 + 2 = 27, plus 7 for
  // "default" and 4 for "docs".
  EXPECT_EQ(vector_index_manifest_key("default", "docs").size(), 27u + 7u + 4u);
}

TEST(ControlKeys, BranchRecordKeysNeverCollideWithFixedBranchKeys) {
  // A branch record's length header starts with 0x00 (names are <= 255 bytes),
  // while every fixed key continues with a letter.
  const Bytes record = branch_record_key(std::string(255, 'x'));
  // 255 is written as 00 FF, so the byte after the prefix is 00, where the default branch key has
  // 'd' (0x64). The high length byte could reach 0x64 only for names of 25600 bytes or more, so
  // the name limit is what keeps the two apart.
  EXPECT_EQ(record[kBranchRecordKeyPrefix.size()], 0x00);
  EXPECT_NE(branch_record_key("default"), default_branch_key());
  EXPECT_FALSE(starts_with(default_branch_key(), branch_record_key("")));
}

TEST(EngineStorageSpaces, FixedIdsAndFamilies) {
  const std::pair<EngineStorageSpace, std::uint8_t> ids[] = {
      {EngineStorageSpace::KvRows, 0x20},           {EngineStorageSpace::JsonDocumentRows, 0x22},
      {EngineStorageSpace::JsonIndexRows, 0x24},    {EngineStorageSpace::VectorCollectionRows, 0x26},
      {EngineStorageSpace::VectorRows, 0x28},       {EngineStorageSpace::EventRows, 0x2A},
      {EngineStorageSpace::EventMetadataRows, 0x2C}, {EngineStorageSpace::EventTypeIndexRows, 0x2E},
      {EngineStorageSpace::GraphMetadataRows, 0x36}, {EngineStorageSpace::GraphNodeRows, 0x38},
      {EngineStorageSpace::GraphOutEdgeRows, 0x3A}, {EngineStorageSpace::GraphReverseEdgeRows, 0x3C},
      {EngineStorageSpace::GraphBindingRows, 0x3E}, {EngineStorageSpace::GraphOntologyRows, 0x46},
      {EngineStorageSpace::GraphTypeIndexRows, 0x43}, {EngineStorageSpace::BranchCatalogRows, 0x30},
      {EngineStorageSpace::BranchControlRows, 0x31}, {EngineStorageSpace::RegistryRows, 0x32},
      {EngineStorageSpace::IdentityRows, 0x34},
  };
  // Ties the table to the declared count, so raising the count fails here until the new space has
  // its id listed.
  ASSERT_EQ(std::size(ids), kEngineStorageSpaceCount);
  for (auto [space, id] : ids) {
    EXPECT_EQ(storage_space_id(space), id);
    // The lookup back from the id also shows that the ids are distinct: if two spaces shared one,
    // at least one of them would not come back as itself.
    EXPECT_EQ(engine_storage_space_from_id(id), space);
    EXPECT_GE(id, 0x20);
  }
  // 0x21 lies between two assigned ids; a gap gives nullopt, not a neighbouring space.
  EXPECT_EQ(engine_storage_space_from_id(0x21), std::nullopt);

  // Tags m and i both map to JsonIndexRows, so index definitions and their entries share a storage
  // space and only the tag byte separates them. The branch, registry and identity spaces have no
  // row family.
  const std::pair<char, EngineStorageSpace> families[] = {
      {'k', EngineStorageSpace::KvRows},           {'j', EngineStorageSpace::JsonDocumentRows},
      {'m', EngineStorageSpace::JsonIndexRows},    {'i', EngineStorageSpace::JsonIndexRows},
      {'v', EngineStorageSpace::VectorRows},       {'c', EngineStorageSpace::VectorCollectionRows},
      {'e', EngineStorageSpace::EventRows},        {'E', EngineStorageSpace::EventMetadataRows},
      {'t', EngineStorageSpace::EventTypeIndexRows}, {'g', EngineStorageSpace::GraphMetadataRows},
      {'n', EngineStorageSpace::GraphNodeRows},    {'o', EngineStorageSpace::GraphOutEdgeRows},
      {'r', EngineStorageSpace::GraphReverseEdgeRows}, {'b', EngineStorageSpace::GraphBindingRows},
      {'y', EngineStorageSpace::GraphOntologyRows}, {'T', EngineStorageSpace::GraphTypeIndexRows},
  };
  ASSERT_EQ(std::size(families), kRowFamilyCount);
  for (auto [tag, space] : families) {
    const auto family = row_family_from_tag(static_cast<std::uint8_t>(tag));
    ASSERT_TRUE(family.has_value()) << tag;
    EXPECT_EQ(family_storage_space(*family), space) << tag;
  }
  // Tag case is significant: e and E, like t and T, are different families, and K is none.
  EXPECT_EQ(row_family_from_tag('K'), std::nullopt);
  EXPECT_EQ(kControlBranchId.to_string(), "f0f0f0f0-f0f0-f0f0-f0f0-f0f0f0f0f0f0");
}

// The successor raises the last byte that is not FF and drops what follows it: in 01 6B FF FF both
// FF bytes go and 6B becomes 6C. With no byte to raise, the result is a single FF, which is an
// upper bound only for keys whose first byte is below FF, as with the 0x01 keys here.
TEST(ScanBounds, PrefixSuccessor) {
  const std::pair<const char*, const char*> cases[] = {
      {"01 6B 00 01 61", "01 6B 00 01 62"},
      {"01 6B FF FF", "01 6C"},
      {"01 6B FF", "01 6C"},
      {"FF FF", "FF"},
      {"", "FF"},
  };
  for (auto [input, expected] : cases) {
    EXPECT_EQ(hex_of(key_prefix_successor(hex_bytes(input))), expected) << input;
    EXPECT_EQ(key_prefix_successor_copy(hex_bytes(input)), key_prefix_successor(hex_bytes(input)));
  }
}

TEST(ScanBounds, PrefixSuccessorBoundsEveryKeyUnderThePrefix) {
  const Bytes prefix = graph_node_prefix(kDefault, "g");
  const Bytes end = key_prefix_successor(prefix);
  // The extremes of a node name: empty, all FF, and long with all FF. Each must still sort below
  // the end bound.
  for (const Bytes& key : {graph_node_row_key(kDefault, "g", ""), graph_node_row_key(kDefault, "g", "\xff\xff"),
                           graph_node_row_key(kDefault, "g", std::string(1024, '\xff'))}) {
    EXPECT_LT(key, end);
    EXPECT_GE(key, prefix);
  }
  // The end is exclusive: the next graph's keys start at or after it, so a scan of g stops before
  // h.
  EXPECT_GE(graph_node_row_key(kDefault, "h", "a"), end);
}

TEST(ScanBounds, KeySuccessorAndComponentBounds) {
  // Appending 00 gives the smallest key that sorts after the input, so a scan can resume just past
  // a key without skipping one.
  EXPECT_EQ(hex_of(key_successor({})), "00");
  EXPECT_EQ(hex_of(key_successor(hex_bytes("01 6B"))), "01 6B 00");

  const Bytes base = hex_bytes("01 6E");
  EXPECT_EQ(hex_of(key_with_component_length(base, 3)), "01 6E 00 03");
  // The header states the full width 4, not the 2 bytes supplied, and the fill makes up the
  // difference.
  EXPECT_EQ(hex_of(padded_component_key(base, 4, storage::view_of("ab"), 0x00)), "01 6E 00 04 61 62 00 00");
  EXPECT_EQ(hex_of(padded_component_key(base, 4, storage::view_of("ab"), 0xFF)), "01 6E 00 04 61 62 FF FF");
  // A component as long as the width or longer gets no fill; the header keeps the width.
  EXPECT_EQ(hex_of(padded_component_key(base, 2, storage::view_of("ab"), 0xFF)), "01 6E 00 02 61 62");
  EXPECT_EQ(hex_of(padded_component_key(base, 1, storage::view_of("abc"), 0x00)), "01 6E 00 01 61 62 63");

  // The two fills bound every component of that width that begins with the given bytes.
  const Bytes low = padded_component_key(base, 3, storage::view_of("a"), 0x00);
  const Bytes high = padded_component_key(base, 3, storage::view_of("a"), 0xFF);
  Bytes inside = key_with_component_length(base, 3);
  inside.insert(inside.end(), {'a', 'q', 'q'});
  // Both bounds are inclusive, since a component may itself be 'a' followed by 00 00 or FF FF. A
  // scan that ends at the high key has to include that key.
  EXPECT_LE(low, inside);
  EXPECT_GE(high, inside);
}

TEST(KeyInvariants, OversizedComponentsAreDefects) {
  // One byte more than a two-byte length can express; cut to 16 bits, 65536 would be stored as 0.
  const std::string too_long(65536, 'x');
  // Matches the message as well as the exception type, so a panic raised by some other check does
  // not count. A build that returns normally is recorded as a failure and the remaining cases
  // still run.
  const auto panics_with = [](auto&& build, const char* text) {
    try {
      build();
      ADD_FAILURE() << "expected a panic: " << text;
    } catch (const PanicError& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  };
  panics_with([&] { build_row_key(RowFamily::KvPair, too_long, "k"); }, "validated product space length");
  panics_with([&] { space_record_key(too_long); }, "validated product space length");
  panics_with([&] { branch_record_key(too_long); }, "validated branch name length");
  panics_with([&] { pending_branch_key(too_long); }, "validated branch name length");
  panics_with([&] { reserved_space_key(too_long); }, "validated reserved space length");
  panics_with([&] { vector_index_manifest_key("s", too_long); }, "validated collection name length");
  panics_with([&] { json_index_key(RowFamily::JsonIndexDefinition, "s", too_long); },
              "validated JSON index name length");
  // Graph nodes and event types report the same text as vector key fields, so this message alone
  // does not tell which kind of component was too long.
  panics_with([&] { graph_node_row_key("s", "g", too_long); }, "validated vector key field length");
  panics_with([&] { event_type_index_key("s", too_long, 1); }, "validated vector key field length");
  panics_with([&] { key_with_component_length({}, 65536); }, "text components are at most u16 bytes long");
  // Raw tails carry no length and no limit.
  EXPECT_EQ(build_row_key(RowFamily::KvPair, "s", too_long).size(), 4u + 1u + too_long.size());
  // The collection "c" still takes 3 bytes with its length; only the vector key after it is raw,
  // which is why it may exceed 65535 bytes.
  EXPECT_EQ(vector_row_key("s", "c", too_long).size(), 4u + 1u + 3u + too_long.size());
}

}  // namespace
}  // namespace velmor::engine
