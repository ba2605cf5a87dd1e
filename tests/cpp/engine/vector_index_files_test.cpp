// Vector index files: the decoder's checks in order, the loader's four
// statuses with their size and checksum, the byte limit, file names, and
// files read from a store's directory.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/data/vector/vector_artifact_store.h"
#include "engine/validation/names.h"
#include "engine/data/vector_index/vector_index_files.h"
#include "vector_index_test_support.h"

namespace velmor::engine {
namespace {

using testing::IndexFileBuilder;

// Writes index files field by field or through the test builders, then checks what the decoders
// and loaders make of them. Broken files go through decode_failure, which turns the decoder's
// error into a message and a code to compare. Good files show the order of the decoded rows and
// the accepted limits. The loader tests put the same bytes into a store, as images in memory or as
// files in a temporary directory, and compare the status, size and checksum reported.
BranchId branch_of(std::uint8_t b) {
  BranchId::Bytes bytes{};
  bytes.fill(b);
  return BranchId(bytes);
}

// The default dimension is 2, so rows written under this identity need exactly two values. Tests
// that need another identity copy this one and change a single field.
VectorArtifactIdentity identity(std::uint64_t dimension = 2) {
  return VectorArtifactIdentity{"art-1", branch_of(1), "default", "docs", 5, "src-1", branch_of(1), 1, dimension,
                                VectorMetric::Euclidean};
}

VectorEntry entry(std::string key, std::vector<float> embedding, std::optional<json::Value> metadata = std::nullopt) {
  return VectorEntry{std::move(key), std::move(embedding), std::move(metadata), 7, 5, 6};
}

// The order is seed, m, construction width, search width. In the file the seed comes last, after
// the three 32-bit numbers, so the cases written by hand use a different order from this one.
HnswArtifactConfig config() { return HnswArtifactConfig{42, 16, 32, 8}; }

// A file whose header is the valid one of its kind and whose rest is written
// by `tail` (the rows section onwards).
storage::Bytes file_with(bool hnsw, const std::function<void(IndexFileBuilder&)>& tail,
                         const VectorArtifactIdentity& id = identity()) {
  // The builder finishes with a matching checksum, so a wrong field is met by the check for that
  // field and not by the checksum test that runs earlier.
  IndexFileBuilder b;
  b.raw(hnsw ? kHnswIndexMagic : kFlatIndexMagic).u8(1).identity(id);
  if (hnsw) b.hnsw(config());
  tail(b);
  return b.finish();
}

// Gives the error message, or "<decoded>" when the file was accepted. The code is written only on
// failure, so the caller's string stays empty after a success.
std::string decode_failure(const storage::Bytes& file, bool hnsw, std::string* code = nullptr) {
  std::optional<EngineError> error;
  if (hnsw) {
    if (auto decoded = decode_hnsw_index_file(file); !decoded) error = decoded.error();
  } else {
    if (auto decoded = decode_flat_index_file(file); !decoded) error = decoded.error();
  }
  if (!error) return "<decoded>";
  if (code) *code = error->code();
  return error->message();
}

// The file is a function, so each image is built only when its case runs. Two messages in angle
// brackets are markers for the loop, not texts the decoder returns. The default code stands for
// damaged data; cases with an unsupported version or a value outside the limits name their own.
struct DecodeCase {
  std::string name;
  bool hnsw;
  std::function<storage::Bytes()> file;
  std::string message;
  std::string code = "data_loss.engine.vector_artifact";
};

TEST(VectorIndexFiles, EveryDecodeFailureNamesItsField) {
  const auto header_only = [](bool hnsw, std::function<void(IndexFileBuilder&)> header) {
    // Copies its captures, because the function runs in the loop at the end of the test, long
    // after the helper has returned.
    return [=] {
      IndexFileBuilder b;
      header(b);
      (void)hnsw;
      return b.finish();
    };
  };
  const auto rows = [](bool hnsw, std::function<void(IndexFileBuilder&)> tail) {
    return [=] { return file_with(hnsw, tail); };
  };
  const auto with_identity = [](VectorArtifactIdentity id) {
    return [=] {
      IndexFileBuilder b;
      // The row count of 0 completes the file, so the identity is the only thing left to refuse.
      b.raw(kFlatIndexMagic).u8(1).identity(id).u64(0);
      return b.finish();
    };
  };
  VectorArtifactIdentity empty_id = identity();
  empty_id.artifact_id = "";
  VectorArtifactIdentity nul_source = identity();
  // The explicit length keeps the NUL inside the string; built from the literal alone, it would
  // end after "a".
  nul_source.source_id = std::string("a\0b", 3);
  VectorArtifactIdentity bad_space = identity();
  bad_space.space = "_hidden";
  VectorArtifactIdentity zero_dimension = identity(0);
  VectorArtifactIdentity big_dimension = identity(32769);
  // Each file is valid up to the field it is about, because the decoder stops at the first
  // failure. A case with an earlier defect would test the wrong check.
  const std::vector<DecodeCase> cases = {
      {"seven bytes", false, [] { return storage::Bytes(7, 0); }, "flat vector artifact is truncated"},
      {"flat checksum", false,
       [] {
         auto f = testing::write_flat_index_file(identity(), {});
         // Changed after the checksum was written, so the content no longer agrees with it. The
         // HNSW case below does the same with the last byte of the file.
         f[12] ^= 1;
         return f;
       },
       "flat vector artifact checksum does not match"},
      {"hnsw checksum", true,
       [] {
         auto f = testing::write_hnsw_index_file(identity(), config(), {});
         f.back() ^= 1;
         return f;
       },
       "HNSW vector artifact checksum does not match"},
      {"hnsw magic for flat", false, [] { return testing::write_hnsw_index_file(identity(), config(), {}); },
       "flat vector artifact has invalid magic"},
      {"short magic", false, header_only(false, [](IndexFileBuilder& b) { b.raw("VVFLAT"); }),
       "flat vector artifact is truncated while reading magic"},
      {"flat version", false, header_only(false, [](IndexFileBuilder& b) { b.raw(kFlatIndexMagic).u8(2); }),
       "flat vector artifact format version is not supported", "failed_precondition.engine.vector_artifact"},
      {"hnsw version", true, header_only(true, [](IndexFileBuilder& b) { b.raw(kHnswIndexMagic).u8(0); }),
       "HNSW vector artifact format version is not supported", "failed_precondition.engine.vector_artifact"},
      {"no artifact id", false, header_only(false, [](IndexFileBuilder& b) { b.raw(kFlatIndexMagic).u8(1); }),
       "flat vector artifact is truncated while reading artifact id"},
      {"space not utf8", false,
       header_only(false,
                   [](IndexFileBuilder& b) { b.raw(kFlatIndexMagic).u8(1).text("a").branch(branch_of(1)).text("\xff"); }),
       "flat vector artifact space is not valid UTF-8"},
      {"end in source generation", false,
       header_only(false,
                   [](IndexFileBuilder& b) {
                     b.raw(kFlatIndexMagic).u8(1).text("a").branch(branch_of(1)).text("default").text("docs").u64(1);
                     // The source generation takes eight bytes and only four are written, so the
                     // file ends in the middle of the field.
                     b.text("s").branch(branch_of(1)).u32(3);
                   }),
       "flat vector artifact is truncated while reading source generation"},
      {"empty artifact id", false, with_identity(empty_id), "artifact id is not a valid vector artifact identity component",
       "invalid_argument.engine.vector_artifact"},
      {"source id with NUL", false, with_identity(nul_source),
       "artifact source id is not a valid vector artifact identity component", "invalid_argument.engine.vector_artifact"},
      {"reserved space", false, with_identity(bad_space), "<space rule>", "<space rule>"},
      {"metric 0", false,
       header_only(false,
                   [](IndexFileBuilder& b) {
                     b.raw(kFlatIndexMagic).u8(1).text("a").branch(branch_of(1)).text("default").text("docs").u64(1);
                     // The dimension, written just before the metric, is 0 as well. The metric is
                     // still the one reported, so it is checked before the dimension.
                     b.text("s").branch(branch_of(1)).u64(1).u32(0).u8(0).u64(0);
                   }),
       "flat vector artifact metric is invalid"},
      {"dimension 0", false, with_identity(zero_dimension), "flat vector artifact dimension is outside the supported range",
       "invalid_argument.engine.vector_artifact"},
      {"dimension 32769", false, with_identity(big_dimension),
       "flat vector artifact dimension is outside the supported range", "invalid_argument.engine.vector_artifact"},
      {"hnsw m", true,
       header_only(true, [](IndexFileBuilder& b) { b.raw(kHnswIndexMagic).u8(1).identity(identity()).u32(65536); }),
       "HNSW vector artifact m is too large"},
      {"hnsw ef construction", true,
       header_only(true,
                   [](IndexFileBuilder& b) { b.raw(kHnswIndexMagic).u8(1).identity(identity()).u32(16).u32(65536); }),
       "HNSW vector artifact construction width is too large"},
      {"hnsw ef search", true,
       header_only(true,
                   [](IndexFileBuilder& b) {
                     // 65536 is the first value that does not fit in 16 bits, though the file
                     // gives the field 32. Each width is checked as soon as it is read, so the
                     // file may end right here without being called truncated.
                     b.raw(kHnswIndexMagic).u8(1).identity(identity()).u32(16).u32(16).u32(65536);
                   }),
       "HNSW vector artifact search width is too large"},
      {"hnsw seed", true,
       header_only(true,
                   [](IndexFileBuilder& b) { b.raw(kHnswIndexMagic).u8(1).identity(identity()).u32(16).u32(16).u32(1); }),
       "flat vector artifact is truncated while reading HNSW seed"},
      {"hnsw m 1", true,
       header_only(true,
                   [](IndexFileBuilder& b) {
                     // The construction width is not below m, and a search width of 1 is accepted
                     // elsewhere in these tests, so m = 1 alone is what gets refused.
                     b.raw(kHnswIndexMagic).u8(1).identity(identity()).hnsw(HnswArtifactConfig{1, 1, 1, 1}).u64(0);
                   }),
       "HNSW vector artifact configuration is invalid"},
      {"hnsw ef construction below m", true,
       header_only(true,
                   [](IndexFileBuilder& b) {
                     // The construction width may equal m but not be smaller: 15 against 16 is
                     // refused.
                     b.raw(kHnswIndexMagic).u8(1).identity(identity()).hnsw(HnswArtifactConfig{1, 16, 15, 1}).u64(0);
                   }),
       "HNSW vector artifact configuration is invalid"},
      {"hnsw ef search 0", true,
       header_only(true,
                   [](IndexFileBuilder& b) {
                     b.raw(kHnswIndexMagic).u8(1).identity(identity()).hnsw(HnswArtifactConfig{1, 16, 16, 0}).u64(0);
                   }),
       "HNSW vector artifact configuration is invalid"},
      {"flat row count", false, rows(false, [](IndexFileBuilder& b) { b.u64(1000); }),
       "flat vector artifact row count exceeds payload size"},
      {"hnsw row count", true, rows(true, [](IndexFileBuilder& b) { b.u64(1000); }),
       "HNSW vector artifact row count exceeds payload size"},
      {"key with NUL", false,
       rows(false, [](IndexFileBuilder& b) { b.u64(1).row(entry(std::string("a\0", 2), {1, 2})); }),
       "vector key contains an unsupported control byte", "invalid_argument.engine.vector_key"},
      {"row dimension", false,
       rows(false, [](IndexFileBuilder& b) { b.u64(1).row(entry("a", {1, 2, 3})); }),
       "flat vector artifact row dimension does not match identity"},
      {"short values", false,
       rows(false, [](IndexFileBuilder& b) { b.u64(1).text("a").u64(1).u64(1).u64(1).u32(2).u32(0).u64(0).u64(0).u64(0).u64(0); }),
       "<decoded-or-value>"},
      {"nan value", false, rows(false, [](IndexFileBuilder& b) { b.u64(1).row(entry("a", {1, std::nanf("")})); }),
       "flat vector artifact embedding violates engine limits"},
      {"metadata flag 2", false,
       rows(false,
            [](IndexFileBuilder& b) {
              // A row is a key, three 64-bit numbers, the dimension, the values as raw 32-bit
              // patterns and a flag for metadata. The two zeros after the dimension are the
              // values, so the 2 that follows lands on the flag.
              b.u64(1).text("a").u64(1).u64(1).u64(1).u32(2).u32(0).u32(0).u8(2).u64(0).u64(0).u64(0);
            }),
       "flat vector artifact metadata flag is invalid"},
      {"metadata not json", false,
       rows(false,
            [](IndexFileBuilder& b) {
              b.u64(1).text("a").u64(1).u64(1).u64(1).u32(2).u32(0).u32(0).u8(1).text("{nope").u64(0).u64(0).u64(0);
            }),
       "flat vector artifact metadata cannot be decoded: "},
      {"metadata object then text", false,
       rows(false,
            [](IndexFileBuilder& b) {
              // The text starts with a complete object, so this fails only if the decoder insists
              // that nothing follows it.
              b.u64(1).text("a").u64(1).u64(1).u64(1).u32(2).u32(0).u32(0).u8(1).text("{} x").u64(0).u64(0).u64(0);
            }),
       "flat vector artifact metadata cannot be decoded: "},
      {"metadata array", false,
       rows(false,
            [](IndexFileBuilder& b) {
              // Valid JSON, so parsing succeeds and a later check refuses it: metadata must be an
              // object.
              b.u64(1).text("a").u64(1).u64(1).u64(1).u32(2).u32(0).u32(0).u8(1).text("[1]").u64(0).u64(0).u64(0);
            }),
       "flat vector artifact metadata violates engine limits"},
      {"trailing bytes", false,
       rows(false, [](IndexFileBuilder& b) { b.u64(1).row(entry("a", {1, 2})).u64(0).u64(0).u64(0).u64(0).u8(9); }),
       "flat vector artifact has trailing bytes"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string code;
    const std::string message = decode_failure(c.file(), c.hnsw, &code);
    if (c.message == "<space rule>") {
      EXPECT_NE(message, "<decoded>");
      // The expected code and message come from the validator itself, so a change in its wording
      // does not break this case, while a decoder that skipped the validator would.
      EXPECT_EQ(code, validate_product_space("_hidden").error().code());
      EXPECT_EQ(message, validate_product_space("_hidden").error().message());
      continue;
    }
    if (c.message == "<decoded-or-value>") {
      // Padding after a short row reads as values; what matters is that it fails.
      EXPECT_NE(message, "<decoded>");
      continue;
    }
    // A message ending in a colon and a space is compared as a prefix, because the JSON error
    // behind it is not fixed here. The length check makes sure that some detail follows.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
      EXPECT_GT(message.size(), c.message.size());
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(code, c.code);
  }
}

TEST(VectorIndexFiles, CursorRefusesAnOverflowingLength) {
  const storage::Bytes bytes(4, 0);
  // Starts at position 2 of 4. Adding the largest 64-bit length wraps around to 1, which lies
  // inside the buffer, so a plain comparison of the end with the size would let it pass.
  ArtifactCursor cursor{bytes, 2};
  auto taken = take_artifact_bytes(cursor, std::numeric_limits<std::uint64_t>::max(), "metadata");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "flat vector artifact metadata length overflowed");
  // A refused read leaves the cursor where it was.
  EXPECT_EQ(cursor.position, 2u);
}

TEST(VectorIndexFiles, DecodesRowsSortedByKeyBytesKeepingDuplicates) {
  const auto meta = json::Value(json::Object{{"b", json::Value(std::uint64_t{1})}, {"a", json::Value("x")}});
  // The order given is neither sorted nor free of duplicates. "B" must come before "a" because its
  // byte is smaller, 0x42 against 0x61, and the empty key comes first.
  std::vector<VectorEntry> rows = {entry("b", {1, 2}), entry("B", {3, 4}, meta), entry("a", {5, 6}),
                                   entry("ab", {7, 8}), entry("a", {9, 10}), entry("", {0, 0})};
  auto flat = decode_flat_index_file(testing::write_flat_index_file(identity(), rows));
  ASSERT_TRUE(flat) << flat.error().message();
  std::vector<std::string> keys;
  for (const auto& r : flat->rows) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "a", "ab", "b"}));
  // The two rows with key "a" keep their order in the file, (5,6) before (9,10), so the sort has
  // to be stable.
  EXPECT_EQ(flat->rows[2].embedding, (std::vector<float>{5, 6}));
  EXPECT_EQ(flat->rows[3].embedding, (std::vector<float>{9, 10}));
  ASSERT_TRUE(flat->rows[1].metadata);
  // The object was built with "b" first; its members come back in key order.
  EXPECT_EQ(flat->rows[1].metadata->as_object().front().first, "a");
  EXPECT_EQ(flat->identity, identity());

  auto hnsw = decode_hnsw_index_file(testing::write_hnsw_index_file(identity(), config(), rows));
  ASSERT_TRUE(hnsw) << hnsw.error().message();
  EXPECT_EQ(hnsw->config, config());
  EXPECT_EQ(hnsw->rows.size(), rows.size());

  // Limits of the parameters and of the row count bound.
  auto widest = decode_hnsw_index_file(
      testing::write_hnsw_index_file(identity(), HnswArtifactConfig{1, 65535, 65535, 1}, {}));
  EXPECT_TRUE(widest);
  // The count bound is floor(payload / (33 + 4 x dimension)): one above it is
  // refused before any row is read; the bound itself passes on to the rows.
  IndexFileBuilder sized;
  sized.raw(kFlatIndexMagic).u8(1).identity(identity()).u64(0);
  // At dimension 2 the smallest row takes 41 bytes: 8 for the values and 33 for the key length,
  // three 64-bit numbers, the dimension and the flag. The whole payload counts, header included,
  // so the bound is above zero although no row is present.
  const std::uint64_t bound = sized.payload().size() / (33 + 8);
  for (std::uint64_t count : {bound, bound + 1}) {
    IndexFileBuilder b;
    b.raw(kFlatIndexMagic).u8(1).identity(identity()).u64(count);
    auto refused = decode_flat_index_file(b.finish());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), count == bound ? "flat vector artifact is truncated while reading key"
                                                        : "flat vector artifact row count exceeds payload size");
  }
  auto empty = decode_flat_index_file(testing::write_flat_index_file(identity(), {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rows.empty());
  VectorArtifactIdentity dot = identity();
  dot.metric = VectorMetric::DotProduct;
  IndexFileBuilder metric3;
  metric3.raw(kFlatIndexMagic).u8(1).identity(dot).u64(0);
  auto decoded = decode_flat_index_file(metric3.finish());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->identity.metric, VectorMetric::DotProduct);
}

TEST(VectorIndexFiles, ObjectNameIsTheHexDigestOfTheArtifactId) {
  // This is the SHA-256 digest of the three bytes "abc" in lower-case hex. The id itself does not
  // appear in the name, so an id containing a slash still gives a single plain file name.
  EXPECT_EQ(vector_artifact_object_name("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.bin");
}

// Statuses are compared by name so that a failure prints words. An artifact must be present
// exactly when the status is Loaded; the other statuses carry at most a size and a checksum.
template <class Load>
void expect_load(const Load& load, ArtifactLoadStatus status, std::optional<std::uint64_t> size,
                 std::optional<std::uint64_t> checksum) {
  EXPECT_EQ(artifact_load_status_name(load.status), artifact_load_status_name(status));
  EXPECT_EQ(load.size, size);
  EXPECT_EQ(load.checksum, checksum);
  EXPECT_EQ(load.artifact.has_value(), status == ArtifactLoadStatus::Loaded);
}

TEST(VectorIndexFiles, LoaderStatusesFromImages) {
  VectorArtifactStore store;
  const VectorArtifactIdentity id = identity();
  expect_load(read_flat_index_file(store, id, 1 << 20), ArtifactLoadStatus::Missing, std::nullopt, std::nullopt);

  const storage::Bytes file = testing::write_flat_index_file(id, {entry("a", {1, 2})});
  const std::uint64_t size = file.size();
  const std::uint64_t checksum = artifact_file_checksum(file);
  store.put_flat_image(id.artifact_id, file);
  // The limit is inclusive: a file of exactly the allowed size loads, and one byte less of budget
  // refuses it. An image refused for its size still reports a checksum, because its bytes are
  // already in memory.
  expect_load(read_flat_index_file(store, id, size), ArtifactLoadStatus::Loaded, size, checksum);
  expect_load(read_flat_index_file(store, id, size - 1), ArtifactLoadStatus::OverBudget, size, checksum);
  // The HNSW loader looks at its own images only.
  expect_load(read_hnsw_index_file(store, id, size), ArtifactLoadStatus::Missing, std::nullopt, std::nullopt);

  VectorArtifactIdentity older = id;
  // The file is intact but was written for another collection generation than the one asked for,
  // which makes it stale and not corrupt.
  older.collection_generation = 4;
  expect_load(read_flat_index_file(store, older, size), ArtifactLoadStatus::Stale, size, checksum);

  storage::Bytes damaged = file;
  // Flips one bit, which the checksum test catches. Size and checksum are still reported, both for
  // the damaged bytes.
  damaged[20] ^= 0x40;
  store.put_flat_image(id.artifact_id, damaged);
  expect_load(read_flat_index_file(store, id, size), ArtifactLoadStatus::Corrupt, size,
              artifact_file_checksum(damaged));

  // Seven bytes are too few to hold the 64-bit checksum, so none is reported. The next two loads
  // show the order of the checks: with a limit of 6 the same image is over budget before it can be
  // found corrupt.
  store.put_flat_image(id.artifact_id, storage::Bytes(7, 1));
  expect_load(read_flat_index_file(store, id, 100), ArtifactLoadStatus::Corrupt, 7, std::nullopt);
  expect_load(read_flat_index_file(store, id, 6), ArtifactLoadStatus::OverBudget, 7, std::nullopt);

  const HnswArtifactConfig c = config();
  const storage::Bytes hnsw = testing::write_hnsw_index_file(id, c, {entry("a", {1, 2})});
  store.put_hnsw_image(id.artifact_id, hnsw);
  auto loaded = read_hnsw_index_file(store, id, hnsw.size());
  expect_load(loaded, ArtifactLoadStatus::Loaded, hnsw.size(), artifact_file_checksum(hnsw));
  EXPECT_EQ(loaded.artifact->config, c);
}

class VectorIndexDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. Whatever an aborted run with the
    // same name left behind is removed before the directory is made.
    root_ = std::filesystem::temp_directory_path() /
            ("velmor-vector-index-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    // Only flat is created; the test relies on hnsw being absent at first and later puts a plain
    // file in its place.
    std::filesystem::create_directories(root_ / "flat");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // The stream closes when the function returns, so the bytes are written out before a loader
  // opens the file.
  void write(const std::filesystem::path& path, const storage::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::path root_;
};

TEST_F(VectorIndexDirectory, FilesAreReadByTheirNameAndSizedBeforeTheyAreRead) {
  VectorArtifactStore store(root_);
  const VectorArtifactIdentity id = identity();
  expect_load(read_flat_index_file(store, id, 1 << 20), ArtifactLoadStatus::Missing, std::nullopt, std::nullopt);
  // No hnsw directory at all: still "missing".
  expect_load(read_hnsw_index_file(store, id, 1 << 20), ArtifactLoadStatus::Missing, std::nullopt, std::nullopt);

  const storage::Bytes file = testing::write_flat_index_file(id, {entry("a", {1, 2}), entry("b", {3, 4})});
  // The name has to come from the same function the loader uses, since the file is found by the
  // digest of its id and not by the id.
  write(root_ / "flat" / vector_artifact_object_name(id.artifact_id), file);
  expect_load(read_flat_index_file(store, id, file.size()), ArtifactLoadStatus::Loaded, file.size(),
              artifact_file_checksum(file));
  // Over the limit on disk: refused from its size, never read, so no checksum.
  expect_load(read_flat_index_file(store, id, file.size() - 1), ArtifactLoadStatus::OverBudget, file.size(),
              std::nullopt);
  // An image of the same id is preferred to the file.
  store.put_flat_image(id.artifact_id, storage::Bytes(3, 0));
  expect_load(read_flat_index_file(store, id, 100), ArtifactLoadStatus::Corrupt, 3, std::nullopt);

  // A path that cannot be opened for another reason than absence is corrupt:
  // here the hnsw "directory" is a file.
  write(root_ / "hnsw", storage::Bytes(1, 0));
  expect_load(read_hnsw_index_file(store, id, 1 << 20), ArtifactLoadStatus::Corrupt, std::nullopt, std::nullopt);
  // So is a directory in place of the file.
  VectorArtifactIdentity other = id;
  // A new id is needed because art-1 now has an image, which would be used before anything on
  // disk.
  other.artifact_id = "art-2";
  std::filesystem::create_directories(root_ / "flat" / vector_artifact_object_name(other.artifact_id));
  expect_load(read_flat_index_file(store, other, 1 << 20), ArtifactLoadStatus::Corrupt, std::nullopt, std::nullopt);
  // A FIFO is refused without waiting for a writer.
  VectorArtifactIdentity piped = id;
  piped.artifact_id = "art-3";
  // A blocking open of a FIFO for reading waits until a writer appears. None ever does here, so a
  // loader that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((root_ / "flat" / vector_artifact_object_name(piped.artifact_id)).c_str(), 0600), 0);
  expect_load(read_flat_index_file(store, piped, 1 << 20), ArtifactLoadStatus::Corrupt, std::nullopt, std::nullopt);
}

}  // namespace
}  // namespace velmor::engine
