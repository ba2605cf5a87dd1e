/*
 * Reads a bundle manifest from JSON and, as a separate step, checks that its members agree with
 * one another. parse_manifest walks the body through field tables whose positions are the indexes
 * of the switches, with a small reader for each nested record; it refuses a wrong type, a broken
 * identifier or another format version. validate_manifest takes a finished Manifest, changes
 * nothing and returns the first broken rule as a ManifestError. Parsing does not run the
 * validation, so a caller who relies on those rules must call it too.
 */
#include "hub/protocol/manifest.h"

#include <array>
#include <unordered_set>

#include "hub/protocol/field_readers.h"

namespace velmor::hub::protocol {

namespace {

// A name's place here picks the case in parse_manifest, and the 13 in kManifestShape's text
// repeats the count.
constexpr std::array<FieldShape, 13> kManifestFields = {{
    {"manifest_format_version"},
    {"bundle_hash_algorithm"},
    {"created"},
    {"engine_compatibility"},
    {"default_branch"},
    {"branches"},
    {"total_size_bytes"},
    {"object_count"},
    {"objects"},
    {"schema_hash", true, true},
    {"preview_hash", true, true},
    {"base_manifest_hash", true, true},
    {"subject", true, true},
}};
constexpr RecordShape kManifestShape{"struct Manifest", "struct Manifest with 13 elements", kManifestFields, true};

constexpr std::array<FieldShape, 3> kCompatibilityFields = {{
    {"required_engine_version"},
    {"capability_registry_version"},
    {"required_capabilities"},
}};
constexpr RecordShape kCompatibilityShape{"struct EngineCompatibility", "struct EngineCompatibility with 3 elements",
                                          kCompatibilityFields, true};

constexpr std::array<FieldShape, 2> kBranchEntryFields = {{{"name"}, {"head_commit"}}};
constexpr RecordShape kBranchEntryShape{"struct BranchEntry", "struct BranchEntry with 2 elements",
                                        kBranchEntryFields, true};

constexpr std::array<FieldShape, 4> kObjectFields = {{
    {"hash"},
    {"path"},
    {"size_bytes"},
    {"content_type", true, true},
}};
constexpr RecordShape kObjectShape{"struct ManifestObject", "struct ManifestObject with 4 elements", kObjectFields,
                                   true};

constexpr std::array<FieldShape, 1> kSubjectFields = {{{"hash"}}};
constexpr RecordShape kSubjectShape{"struct Subject", "struct Subject with 1 element", kSubjectFields, true};

WireResult<EngineCompatibility> read_compatibility(WireDecoder& d) {
  EngineCompatibility c;
  auto r = d.record(kCompatibilityShape, [&](std::size_t i) -> WireResult<void> {
    switch (i) {
      case 0: return read_into(d, c.required_engine_version, read_text);
      case 1: return read_into(d, c.capability_registry_version, read_u32);
      default: return read_into(d, c.required_capabilities, read_text_list);
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return c;
}

WireResult<BranchEntry> read_branch_entry(WireDecoder& d) {
  BranchEntry e;
  auto r = d.record(kBranchEntryShape, [&](std::size_t i) -> WireResult<void> {
    if (i == 0) return read_into(d, e.name, read_hub_branch_name);
    // Read as plain text, since a head may be the hub's own name; validate_manifest looks for a
    // content hash in it later.
    return read_into(d, e.head_commit, read_text);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return e;
}

WireResult<ManifestObject> read_object(WireDecoder& d) {
  ManifestObject o;
  auto r = d.record(kObjectShape, [&](std::size_t i) -> WireResult<void> {
    switch (i) {
      case 0: return read_into(d, o.hash, read_content_hash);
      case 1: return read_into(d, o.path, read_object_path);
      case 2: return read_into(d, o.size_bytes, read_u64);
      default: return read_optional(d, o.content_type, read_text);
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return o;
}

WireResult<Subject> read_subject(WireDecoder& d) {
  Subject s;
  // The index is ignored because "hash" is the one field in the table.
  auto r = d.record(kSubjectShape, [&](std::size_t) { return read_into(d, s.hash, read_content_hash); });
  if (!r) return std::unexpected(std::move(r.error()));
  return s;
}

// The index matters just for objects and branch heads; HashField::text() leaves it out for the
// other kinds.
HashField hash_field(HashField::Kind kind, std::size_t index = 0) {
  HashField f;
  f.kind = kind;
  f.index = index;
  return f;
}

// Shared by parse_manifest and ManifestError::message(), so an unsupported version reads the same
// from either.
std::string unsupported_version_text(std::uint64_t found) {
  return "unsupported manifest_format_version " + std::to_string(found) + "; this build supports " +
         std::to_string(kManifestFormatVersion);
}

}  // namespace

std::string HashField::text() const {
  switch (kind) {
    case Kind::Object: return "objects[" + std::to_string(index) + "].hash";
    case Kind::BranchHead: return "branches[" + std::to_string(index) + "].head_commit";
    case Kind::SchemaHash: return "schema_hash";
    case Kind::PreviewHash: return "preview_hash";
    case Kind::BaseManifestHash: return "base_manifest_hash";
    case Kind::SubjectHash: return "subject.hash";
  }
  return {};
}

// Which members of the error are used depends on kind: found is the declared number and actual the
// computed one, while name holds the branch, path, capability or algorithm at issue.
std::string ManifestError::message() const {
  switch (kind) {
    case Kind::UnsupportedFormatVersion: return unsupported_version_text(found);
    case Kind::DefaultBranchMissing: return "default_branch `" + name + "` not present in branches list";
    case Kind::DuplicateBranchName: return "branches list contains duplicate name `" + name + "`";
    case Kind::DuplicateObjectPath: return "objects list contains duplicate path `" + name + "`";
    case Kind::ObjectCountMismatch:
      return "object_count is " + std::to_string(found) + " but objects.len() is " + std::to_string(actual);
    case Kind::TotalSizeMismatch:
      return "total_size_bytes is " + std::to_string(found) + " but \u03a3 objects.size_bytes is " +
             std::to_string(actual);
    case Kind::SizeSumOverflow: return "\u03a3 objects.size_bytes overflows u64 at index " + std::to_string(index);
    case Kind::EmptyCapability: return "required_capabilities contains empty string at index " + std::to_string(index);
    case Kind::DuplicateCapability: return "required_capabilities contains duplicate `" + name + "`";
    case Kind::HashAlgorithmMismatch:
      return field.text() + " declares algorithm `" + name + "` but manifest's bundle_hash_algorithm is `" +
             std::string(kBlake3) + "`";
    case Kind::CreatedNotUtc:
      return "`created` is not UTC (offset is " + std::to_string(offset_seconds) +
             "s); UTC required for persisted timestamps";
  }
  return {};
}

WireResult<Manifest> parse_manifest(std::string_view body) {
  return WireDecoder::decode_body<Manifest>(body, [](WireDecoder& d) -> WireResult<Manifest> {
    Manifest m;
    auto r = d.record(kManifestShape, [&](std::size_t i) -> WireResult<void> {
      switch (i) {
        case 0: {
          auto v = read_u32(d);
          if (!v) return std::unexpected(std::move(v.error()));
          // Checked while reading, so a manifest of another version stops here with the version
          // named, before its later members are read by rules that may not fit them.
          if (*v != kManifestFormatVersion) return std::unexpected(d.error_after(unsupported_version_text(*v)));
          m.manifest_format_version = *v;
          return {};
        }
        case 1: {
          auto v = read_enum<HashAlgorithm>(d, kHashAlgorithmNames);
          if (!v) return std::unexpected(std::move(v.error()));
          m.bundle_hash_algorithm = *v;
          return {};
        }
        case 2: return read_into(d, m.created, read_date_time);
        case 3: return read_into(d, m.engine_compatibility, read_compatibility);
        case 4: return read_into(d, m.default_branch, read_hub_branch_name);
        case 5: return read_list_into(d, m.branches, read_branch_entry);
        case 6: return read_into(d, m.total_size_bytes, read_u64);
        case 7: return read_into(d, m.object_count, read_u64);
        case 8: return read_list_into(d, m.objects, read_object);
        case 9: return read_optional(d, m.schema_hash, read_content_hash);
        case 10: return read_optional(d, m.preview_hash, read_content_hash);
        case 11: return read_optional(d, m.base_manifest_hash, read_content_hash);
        default: return read_optional(d, m.subject, read_subject);
      }
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return m;
  });
}

// Checks run from the version through branches, objects, totals and capabilities to hash
// algorithms and the creation time, and stop at the first failure. A manifest with several
// mistakes shows them one at a time, so a new check's place decides what it can hide.
std::expected<void, ManifestError> validate_manifest(const Manifest& m) {
  using K = ManifestError::Kind;
  // Needed although parse_manifest makes the same test, because a Manifest can also be filled in
  // by code.
  if (m.manifest_format_version != kManifestFormatVersion) {
    ManifestError e;
    e.kind = K::UnsupportedFormatVersion;
    e.found = m.manifest_format_version;
    return std::unexpected(std::move(e));
  }
  {
    // The set holds views into m's strings, which stay valid because m is not changed here and
    // outlives the block.
    std::unordered_set<std::string_view> names;
    for (const auto& b : m.branches) {
      if (!names.insert(b.name).second) {
        ManifestError e;
    e.kind = K::DuplicateBranchName;
        e.name = b.name;
        return std::unexpected(std::move(e));
      }
    }
    // With no branches the set is empty, so any default branch fails here.
    if (!names.contains(m.default_branch)) {
      ManifestError e;
    e.kind = K::DefaultBranchMissing;
      e.name = m.default_branch;
      return std::unexpected(std::move(e));
    }
  }
  {
    std::unordered_set<std::string_view> paths;
    for (const auto& o : m.objects) {
      // Paths are compared byte for byte, so "a/x" and "A/x" are two paths. Two objects with the
      // same hash under different paths are allowed.
      if (!paths.insert(o.path).second) {
        ManifestError e;
    e.kind = K::DuplicateObjectPath;
        e.name = o.path;
        return std::unexpected(std::move(e));
      }
    }
  }
  if (m.object_count != m.objects.size()) {
    ManifestError e;
    e.kind = K::ObjectCountMismatch;
    e.found = m.object_count;
    e.actual = m.objects.size();
    return std::unexpected(std::move(e));
  }
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < m.objects.size(); ++i) {
    // Stops at the object whose size no longer fits, as a wrapped sum could equal total_size_bytes
    // by chance. Sizes of 18446744073709551615 and 1 overflow at index 1.
    if (__builtin_add_overflow(sum, m.objects[i].size_bytes, &sum)) {
      ManifestError e;
    e.kind = K::SizeSumOverflow;
      e.index = i;
      return std::unexpected(std::move(e));
    }
  }
  // Sizes of 100 and 150 with a declared total of 300 give found 300 and actual 250. With no
  // objects the sum is 0 and the total must be 0.
  if (m.total_size_bytes != sum) {
    ManifestError e;
    e.kind = K::TotalSizeMismatch;
    e.found = m.total_size_bytes;
    e.actual = sum;
    return std::unexpected(std::move(e));
  }
  {
    std::unordered_set<std::string_view> seen;
    const auto& caps = m.engine_compatibility.required_capabilities;
    for (std::size_t i = 0; i < caps.size(); ++i) {
      // Tested before the set, so two empty strings are reported as empty at the first index and
      // not as a duplicate.
      if (caps[i].empty()) {
        ManifestError e;
    e.kind = K::EmptyCapability;
        e.index = i;
        return std::unexpected(std::move(e));
      }
      if (!seen.insert(caps[i]).second) {
        ManifestError e;
    e.kind = K::DuplicateCapability;
        e.name = caps[i];
        return std::unexpected(std::move(e));
      }
    }
  }
  const std::string_view expected = wire_name(m.bundle_hash_algorithm);
  // Succeeds when the part before ":" is the manifest's algorithm; otherwise the error names the
  // field and the algorithm found. For a hash of "blake3:" plus digits the part is "blake3", and a
  // ContentHash never filled in gives "".
  auto mismatch = [&](HashField field, std::string_view text) -> std::expected<void, ManifestError> {
    const std::string_view algorithm = hash_algorithm_of(text);
    if (algorithm == expected) return {};
    ManifestError e;
    e.kind = K::HashAlgorithmMismatch;
    e.field = field;
    e.name = std::string(algorithm);
    return std::unexpected(std::move(e));
  };
  for (std::size_t i = 0; i < m.objects.size(); ++i) {
    if (auto r = mismatch(hash_field(HashField::Kind::Object, i), m.objects[i].hash.text()); !r) return r;
  }
  // Heads are plain strings, so each is parsed first; the parsed value is dropped and the text
  // itself is passed to mismatch.
  for (std::size_t i = 0; i < m.branches.size(); ++i) {
    // A head that is not a content hash is the hub's own name and is not checked.
    if (!parse_content_hash(m.branches[i].head_commit)) continue;
    if (auto r = mismatch(hash_field(HashField::Kind::BranchHead, i), m.branches[i].head_commit); !r) return r;
  }
  // The optional hashes from here on are checked just when present; an absent one breaks no rule.
  if (m.schema_hash) {
    if (auto r = mismatch(hash_field(HashField::Kind::SchemaHash), m.schema_hash->text()); !r) return r;
  }
  if (m.preview_hash) {
    if (auto r = mismatch(hash_field(HashField::Kind::PreviewHash), m.preview_hash->text()); !r) return r;
  }
  if (m.base_manifest_hash) {
    if (auto r = mismatch(hash_field(HashField::Kind::BaseManifestHash), m.base_manifest_hash->text()); !r) return r;
  }
  if (m.subject) {
    if (auto r = mismatch(hash_field(HashField::Kind::SubjectHash), m.subject->hash.text()); !r) return r;
  }
  // Compares the offset, not the instant: a time written at an offset of 3600 fails even though it
  // names a definite moment in UTC.
  if (m.created.offset_seconds != 0) {
    ManifestError e;
    e.kind = K::CreatedNotUtc;
    e.offset_seconds = m.created.offset_seconds;
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace velmor::hub::protocol
