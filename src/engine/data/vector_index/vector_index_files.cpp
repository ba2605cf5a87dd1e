/*
 * Turns the bytes of a vector index file into a checked artifact with rows sorted by key. One
 * decoder serves both kinds and branches on the kind for the magic, the HNSW parameters and some
 * messages. The builders then sort the rows and check them against the identity, both for decoded
 * files and for rows handed in directly. The loaders add the outer steps: find the bytes, apply
 * the byte limit, decode, compare the identity with the expected one and build, turning a failure
 * at any step into a status instead of an error.
 */
#include "engine/data/vector_index/vector_index_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "engine/data/vector/vector_artifact_store.h"

namespace velmor::engine {
namespace {

constexpr std::uint64_t kMaxHnswParameter = 65535;
// An empty key and no metadata: 33 bytes besides the values.
constexpr std::uint64_t kSmallestRowFixedBytes = 33;


enum class IndexKind : std::uint8_t { Flat, Hnsw };

std::string_view kind_magic(IndexKind kind) { return kind == IndexKind::Flat ? kFlatIndexMagic : kHnswIndexMagic; }

// The message of a check whose wording names the kind.
std::string kind_message(IndexKind kind, std::string_view flat, std::string_view hnsw) {
  return std::string(kind == IndexKind::Flat ? flat : hnsw);
}

// Reads a u32 from the file but returns a u16, so the range is checked before the cast; without
// that check 65536 would wrap to 0 and 65552 would pass as 16.
std::expected<std::uint16_t, EngineError> read_hnsw_parameter(ArtifactCursor& cursor, std::string_view label,
                                                              std::string_view too_large) {
  auto value = read_artifact_u32(cursor, label);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value > kMaxHnswParameter) return std::unexpected(vector_artifact_error(std::string(too_large)));
  return static_cast<std::uint16_t>(*value);
}

// The code is the caller's choice: the decoder reports a bad configuration as data loss, while the
// builder reports the same condition as an invalid argument.
EngineError invalid_hnsw_configuration(std::string_view code) {
  return EngineError::new_error(code, "HNSW vector artifact configuration is invalid");
}

// The parsed content before sorting. The config is set for every HNSW file that decodes and stays
// empty for a flat one, so only HNSW paths may dereference it.
struct DecodedFile {
  VectorArtifactIdentity identity;
  std::optional<HnswArtifactConfig> config;
  std::vector<VectorEntry> rows;
};

std::expected<DecodedFile, EngineError> decode_index_file(storage::BytesView file, IndexKind kind) {
  if (file.size() < 8) return std::unexpected(vector_artifact_error("flat vector artifact is truncated"));
  // Compared before any field is parsed, so a damaged file is reported as a checksum mismatch and
  // not as whichever field the damage happened to hit.
  if (artifact_file_checksum(file) != artifact_file_checksum_trailer(file)) {
    return std::unexpected(vector_artifact_error(kind_message(kind, "flat vector artifact checksum does not match",
                                                       "HNSW vector artifact checksum does not match")));
  }
  // The cursor sees the file without its 8 trailer bytes, which makes the end of the cursor the
  // exact place where the last row must stop.
  const storage::BytesView payload = file.first(file.size() - 8);
  ArtifactCursor cursor{payload, 0};
  if (auto magic = check_artifact_magic(cursor, kind_magic(kind)); !magic) {
    return std::unexpected(std::move(magic.error()));
  }
  auto version = read_artifact_u8(cursor, "format version");
  if (!version) return std::unexpected(std::move(version.error()));
  // An unsupported version has its own error code, apart from data loss, because the file passed
  // its checksum and is intact.
  if (*version != kVectorIndexFormatVersion) {
    return std::unexpected(EngineError::new_error(
        "failed_precondition.engine.vector_artifact",
        kind_message(kind, "flat vector artifact format version is not supported",
                     "HNSW vector artifact format version is not supported")));
  }
  DecodedFile decoded;
  auto identity = read_vector_artifact_identity(cursor);
  if (!identity) return std::unexpected(std::move(identity.error()));
  decoded.identity = std::move(*identity);
  if (kind == IndexKind::Hnsw) {
    HnswArtifactConfig config;
    auto m = read_hnsw_parameter(cursor, "HNSW m", "HNSW vector artifact m is too large");
    if (!m) return std::unexpected(std::move(m.error()));
    auto ef_construction =
        read_hnsw_parameter(cursor, "HNSW ef construction", "HNSW vector artifact construction width is too large");
    if (!ef_construction) return std::unexpected(std::move(ef_construction.error()));
    auto ef_search = read_hnsw_parameter(cursor, "HNSW ef search", "HNSW vector artifact search width is too large");
    if (!ef_search) return std::unexpected(std::move(ef_search.error()));
    auto seed = read_artifact_u64(cursor, "HNSW seed");
    if (!seed) return std::unexpected(std::move(seed.error()));
    // The struct's field order differs from the file's: the seed is read last but initialised
    // first.
    config = HnswArtifactConfig{*seed, *m, *ef_construction, *ef_search};
    if (!hnsw_config_is_valid(config)) return std::unexpected(invalid_hnsw_configuration(kVectorArtifactCode));
    decoded.config = config;
  }
  auto count = read_artifact_u64(cursor, "row count");
  if (!count) return std::unexpected(std::move(count.error()));
  const std::uint64_t dimension = decoded.identity.vector_dimension;
  // A row takes at least 33 bytes plus 4 per dimension, so with dimension 3 and a payload of 450
  // bytes at most 450 / 45 = 10 rows are accepted. Dividing the payload, and not multiplying the
  // count, keeps a huge stored count from overflowing. The bound is coarse because the payload
  // also includes the header; a count that passes but is still too large fails when a row read
  // runs out of bytes.
  if (*count != 0 && *count > payload.size() / (kSmallestRowFixedBytes + 4 * dimension)) {
    return std::unexpected(vector_artifact_error(kind_message(kind, "flat vector artifact row count exceeds payload size",
                                                       "HNSW vector artifact row count exceeds payload size")));
  }
  // Rows are appended as they are read; the stored count sizes nothing.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto row = read_flat_artifact_row(cursor, dimension);
    if (!row) return std::unexpected(std::move(row.error()));
    decoded.rows.push_back(std::move(*row));
  }
  // Catches a row count lower than the number of rows present, which the checksum alone would not
  // reveal.
  if (!cursor.at_end()) return std::unexpected(vector_artifact_error("flat vector artifact has trailing bytes"));
  return decoded;
}

void sort_rows(std::vector<VectorEntry>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const VectorEntry& a, const VectorEntry& b) { return a.key < b.key; });
}

// Passes for an empty row list. The first row of another length decides the result, under the
// invalid argument code even when the rows came from a file.
std::expected<void, EngineError> check_row_dimensions(const std::vector<VectorEntry>& rows, std::uint64_t dimension,
                                                      std::string_view message) {
  for (const VectorEntry& row : rows) {
    if (row.embedding.size() != dimension) {
      return std::unexpected(EngineError::new_error(kVectorArtifactArgumentCode, std::string(message)));
    }
  }
  return {};
}

// The bytes of a file: from the kind's images, else its directory. Missing
// when there is neither an image nor a directory, or the file does not
// exist; corrupt on any other read failure; over budget, unread, when its
// size on disk passes the limit.
struct FileBytes {
  // The view borrows from the owned buffer or from an image held by the store, so it must not
  // outlive either of them.
  ArtifactLoadStatus status = ArtifactLoadStatus::Loaded;
  storage::Bytes owned;
  storage::BytesView view;
  // Also set for a file refused over budget, where no bytes were read but the size is known.
  std::optional<std::uint64_t> size;
};

FileBytes read_file_bytes(const std::filesystem::path& path, std::uint64_t byte_limit) {
  FileBytes out;
  // Non-blocking, so a FIFO in place of a file is refused instead of waiting
  // for a writer; regular files read the same either way.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Only a file that does not exist counts as missing; a permission error, for example, is
    // reported as corrupt.
    out.status = errno == ENOENT ? ArtifactLoadStatus::Missing : ArtifactLoadStatus::Corrupt;
    return out;
  }
  struct stat info {};
  // Checked on the open descriptor, not on the path, so the type and size belong to the very file
  // that is read below.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    out.status = ArtifactLoadStatus::Corrupt;
    return out;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Tested before the buffer is sized, so the allocation never exceeds the limit. A file of
  // exactly the limit is accepted.
  if (size > byte_limit) {
    ::close(fd);
    out.status = ArtifactLoadStatus::OverBudget;
    out.size = size;
    return out;
  }
  out.owned.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < out.owned.size()) {
    // A read may return fewer bytes than asked for, so each pass continues after the bytes already
    // stored.
    const ssize_t got = ::read(fd, out.owned.data() + done, out.owned.size() - done);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended early and a negative result is a real error; both leave the count
    // short, which the check after the close turns into corrupt.
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  // A file that changed size under the read is not the file that was sized.
  char extra = 0;
  // If 100 bytes were sized and all 100 arrived, one more readable byte shows that the file has
  // grown.
  const bool grew = done == out.owned.size() && ::read(fd, &extra, 1) > 0;
  ::close(fd);
  if (done != out.owned.size() || grew) {
    out.status = ArtifactLoadStatus::Corrupt;
    out.owned.clear();
    return out;
  }
  out.view = out.owned;
  out.size = size;
  return out;
}

template <class Artifact>
ArtifactLoad<Artifact> load_index_file(const VectorArtifactStore& store, const VectorArtifactIdentity& expected,
                                       std::uint64_t byte_limit, IndexKind kind) {
  ArtifactLoad<Artifact> load;
  FileBytes bytes;
  const bool flat = kind == IndexKind::Flat;
  // An image takes precedence over a file on disk, and the directory is not consulted once one is
  // found.
  if (const storage::Bytes* image = flat ? store.flat_image(expected.artifact_id) : store.hnsw_image(expected.artifact_id)) {
    bytes.view = *image;
    bytes.size = image->size();
  } else {
    const auto directory = flat ? store.flat_directory() : store.hnsw_directory();
    if (!directory) {
      load.status = ArtifactLoadStatus::Missing;
      return load;
    }
    bytes = read_file_bytes(*directory / vector_artifact_object_name(expected.artifact_id), byte_limit);
    if (bytes.status != ArtifactLoadStatus::Loaded) {
      load.status = bytes.status;
      load.size = bytes.size;
      return load;
    }
  }
  load.size = bytes.size;
  // Computed from the content, not copied from the trailer, and set before the later checks, so
  // over-budget images, corrupt files and stale files can report it too.
  if (bytes.view.size() >= 8) load.checksum = artifact_file_checksum(bytes.view);
  // Files from disk were already held to the limit while reading; here the check covers images,
  // which arrive with their bytes in memory.
  if (bytes.view.size() > byte_limit) {
    load.status = ArtifactLoadStatus::OverBudget;
    return load;
  }
  auto decoded = decode_index_file(bytes.view, kind);
  if (!decoded) {
    load.status = ArtifactLoadStatus::Corrupt;
    return load;
  }
  // Compared only after a full decode, so stale means a readable file built from another state,
  // such as source generation 7 when 8 is expected, while a damaged file is corrupt whatever its
  // identity says.
  if (!(decoded->identity == expected)) {
    load.status = ArtifactLoadStatus::Stale;
    return load;
  }
  // The artifact type picks the builder while the kind picked the decoder, so the two must agree;
  // the two public readers at the end pair them.
  if constexpr (std::is_same_v<Artifact, FlatVectorArtifact>) {
    auto built = build_flat_vector_artifact(std::move(decoded->identity), std::move(decoded->rows));
    if (!built) {
      load.status = ArtifactLoadStatus::Corrupt;
      return load;
    }
    load.artifact = std::move(*built);
  } else {
    // The dereference holds because decoding as HNSW either sets the config or fails.
    auto built = build_hnsw_vector_artifact(std::move(decoded->identity), *decoded->config, std::move(decoded->rows));
    if (!built) {
      load.status = ArtifactLoadStatus::Corrupt;
      return load;
    }
    load.artifact = std::move(*built);
  }
  // Set explicitly because a load starts out as missing.
  load.status = ArtifactLoadStatus::Loaded;
  return load;
}

}  // namespace

std::string_view artifact_load_status_name(ArtifactLoadStatus status) {
  switch (status) {
    case ArtifactLoadStatus::Loaded: return "loaded";
    case ArtifactLoadStatus::Missing: return "missing";
    case ArtifactLoadStatus::Corrupt: return "corrupt";
    case ArtifactLoadStatus::Stale: return "stale";
    case ArtifactLoadStatus::OverBudget: return "over_budget";
  }
  // Reached only by a value outside the enumerators, which is named like a damaged file.
  return "corrupt";
}

bool hnsw_config_is_valid(const HnswArtifactConfig& config) {
  // The smallest accepted set is m 2, construction width 2 and search width 1; m 16 with
  // construction width 8 is refused.
  return config.m >= 2 && config.ef_construction >= config.m && config.ef_search >= 1;
}

// Takes both arguments by value and moves them into the result, so a caller that moves its rows in
// loses them even when the check fails.
std::expected<FlatVectorArtifact, EngineError> build_flat_vector_artifact(VectorArtifactIdentity identity,
                                                                          std::vector<VectorEntry> rows) {
  sort_rows(rows);
  if (auto ok = check_row_dimensions(rows, identity.vector_dimension,
                                     "flat vector artifact row dimension does not match artifact identity");
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return FlatVectorArtifact{std::move(identity), std::move(rows)};
}

std::expected<HnswVectorArtifact, EngineError> build_hnsw_vector_artifact(VectorArtifactIdentity identity,
                                                                          HnswArtifactConfig config,
                                                                          std::vector<VectorEntry> rows) {
  sort_rows(rows);
  // Tested before the row dimensions, so a bad configuration is the error reported when both are
  // wrong.
  if (!hnsw_config_is_valid(config)) return std::unexpected(invalid_hnsw_configuration(kVectorArtifactArgumentCode));
  if (auto ok = check_row_dimensions(rows, identity.vector_dimension,
                                     "HNSW vector artifact row dimension does not match artifact identity");
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return HnswVectorArtifact{std::move(identity), config, std::move(rows)};
}

std::expected<FlatVectorArtifact, EngineError> decode_flat_index_file(storage::BytesView file) {
  auto decoded = decode_index_file(file, IndexKind::Flat);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // Decoding keeps the rows in file order; the builder is what puts them in key order, so a file
  // need not be sorted.
  return build_flat_vector_artifact(std::move(decoded->identity), std::move(decoded->rows));
}

std::expected<HnswVectorArtifact, EngineError> decode_hnsw_index_file(storage::BytesView file) {
  auto decoded = decode_index_file(file, IndexKind::Hnsw);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return build_hnsw_vector_artifact(std::move(decoded->identity), *decoded->config, std::move(decoded->rows));
}

FlatArtifactLoad read_flat_index_file(const VectorArtifactStore& store, const VectorArtifactIdentity& expected,
                                      std::uint64_t byte_limit) {
  return load_index_file<FlatVectorArtifact>(store, expected, byte_limit, IndexKind::Flat);
}

HnswArtifactLoad read_hnsw_index_file(const VectorArtifactStore& store, const VectorArtifactIdentity& expected,
                                      std::uint64_t byte_limit) {
  return load_index_file<HnswVectorArtifact>(store, expected, byte_limit, IndexKind::Hnsw);
}

}  // namespace velmor::engine
