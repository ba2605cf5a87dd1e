/*
 * Clones one branch in a single pass: clone_dataset asks the transport for the ref, the manifest
 * and the objects in turn, and holds the object bodies in memory keyed by hash text. import_bundle
 * then checks those bodies, assembles branches from them and builds a database in a staging
 * directory that is renamed to the destination. The origin is written last, by opening the renamed
 * database again, so a failure there leaves the imported database in place without its origin
 * record. Import and origin errors are wrapped into CloneError on the way out.
 */
#include "hub/clone/dataset_clone.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <system_error>

#include "core/json/reader.h"
#include "core/panic.h"
#include "core/text/utf8.h"
#include "engine/artifact/artifact_import.h"
#include "engine/control/database.h"
#include "engine/persistence/storage_facts.h"
#include "engine/validation/argument_checks.h"
#include "engine/validation/names.h"
#include "hub/clone/semver_requirement.h"

namespace velmor::hub::clone {

namespace proto = velmor::hub::protocol;
namespace fs = std::filesystem;

namespace {

BundleImportError hash_mismatch(std::string hash) {
  BundleImportError e;
  e.kind = BundleImportError::Kind::HashMismatch;
  e.hash = std::move(hash);
  return e;
}

BundleImportError missing_objects(std::vector<std::string> hashes) {
  BundleImportError e;
  e.kind = BundleImportError::Kind::MissingObjects;
  e.hashes = std::move(hashes);
  return e;
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

// The debug form of an optional text: None or Some("...") with escapes.
std::string debug_optional_text(const json::Value* value) {
  // A missing member and one of another type print alike: a model given as the number 7 is
  // reported as None.
  if (value == nullptr || !value->is_string()) return "None";
  std::string out = "Some(";
  engine::append_quoted_debug(out, value->as_string());
  return out + ")";
}

// An absent member and one that is not an unsigned integer both give nullopt, so the caller
// decides what that means: read_section refuses it for the record count, read_branch accepts it
// for the timestamp.
std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || !v->is_u64()) return std::nullopt;
  return v->as_u64();
}

// Builds one section from its control document entry, joining the chunk bodies into one payload.
// It looks chunks up but does not hash them; import_bundle has compared the bodies with their
// hashes before it gets here.
std::expected<engine::ArtifactSection, BundleImportError> read_section(const json::Value& entry,
                                                                       const BundleObjects& objects) {
  using E = BundleImportError;
  engine::ArtifactSection section;
  // An entry that is not an object leaves this pointer null and returns on the next line, so the
  // later entry.find calls run on objects only.
  const json::Value* space = entry.is_object() ? entry.find("space") : nullptr;
  if (space == nullptr || !space->is_string()) return std::unexpected(E::malformed("section lacks a space"));
  auto checked_space = engine::validate_product_space_arg(space->as_string());
  if (!checked_space) return std::unexpected(E::malformed("section space: " + checked_space.error().code()));
  section.space = std::move(*checked_space);
  const json::Value* model = entry.find("model");
  // Stays empty when the model is absent, is not a string or has an unrecognised name, which folds
  // the three cases into one error below.
  std::optional<engine::ArtifactModel> parsed_model;
  if (model != nullptr && model->is_string()) parsed_model = engine::artifact_model_from_text(model->as_string());
  if (!parsed_model) return std::unexpected(E::malformed("section carries an unknown model: " + debug_optional_text(model)));
  section.model = *parsed_model;
  // The qualifier is optional: if it is absent or not a string, the field keeps its default and no
  // error is raised.
  if (const json::Value* q = entry.find("qualifier"); q != nullptr && q->is_string()) section.qualifier = q->as_string();
  auto count = unsigned_member(entry, "record_count");
  if (!count) return std::unexpected(E::malformed("section lacks a record count"));
  section.record_count = *count;
  if (const json::Value* chunks = entry.find("chunks"); chunks != nullptr && chunks->is_array()) {
    for (const json::Value& chunk : chunks->as_array()) {
      if (!chunk.is_string()) return std::unexpected(E::malformed("chunk hash is not a string"));
      // The object map is keyed by the text of a parsed hash, so the chunk's string is parsed
      // first and looked up through hash->text() rather than as written.
      auto hash = proto::parse_content_hash(chunk.as_string());
      if (!hash) return std::unexpected(E::malformed("chunk hash: " + hash.error().message()));
      auto found = objects.find(hash->text());
      if (found == objects.end()) return std::unexpected(missing_objects({hash->text()}));
      // Chunks are appended in list order, which fixes the payload's layout: chunks of 4 and 3
      // bytes give 7 bytes, the second starting at offset 4. A hash listed twice is appended
      // twice.
      section.payload.insert(section.payload.end(), found->second.begin(), found->second.end());
    }
  }
  return section;
}

// Only the name is mandatory. Absent or non-array "spaces" and "sections" leave empty lists, while
// one bad element inside either fails the whole branch and, through read_control_document, the
// whole import.
std::expected<engine::BranchArtifact, BundleImportError> read_branch(const json::Value& entry,
                                                                     const BundleObjects& objects) {
  using E = BundleImportError;
  engine::BranchArtifact branch;
  const json::Value* name = entry.is_object() ? entry.find("name") : nullptr;
  if (name == nullptr || !name->is_string()) return std::unexpected(E::malformed("branch entry lacks a name"));
  auto checked_name = engine::parse_branch_name(name->as_string());
  if (!checked_name) return std::unexpected(E::malformed("branch name: " + checked_name.error().code()));
  branch.name = std::move(*checked_name);
  if (const json::Value* spaces = entry.find("spaces"); spaces != nullptr && spaces->is_array()) {
    for (const json::Value& space : spaces->as_array()) {
      if (!space.is_string()) return std::unexpected(E::malformed("space entry is not a string"));
      auto checked = engine::validate_product_space_arg(space.as_string());
      if (!checked) return std::unexpected(E::malformed("space name: " + checked.error().code()));
      branch.spaces.push_back(std::move(*checked));
    }
  }
  if (const json::Value* sections = entry.find("sections"); sections != nullptr && sections->is_array()) {
    for (const json::Value& s : sections->as_array()) {
      auto section = read_section(s, objects);
      if (!section) return std::unexpected(std::move(section.error()));
      branch.sections.push_back(std::move(*section));
    }
  }
  branch.max_row_timestamp_micros = unsigned_member(entry, "max_row_timestamp_micros");
  return branch;
}

// Keeps the engine's code in its own field and also puts it in the message, as "code: message
// (reason)". The loop stops at the first "reason" detail, so later ones are not shown.
BundleImportError staged_error(const engine::EngineError& error) {
  BundleImportError e;
  e.kind = BundleImportError::Kind::StagedDatabase;
  e.code = error.code();
  e.message = error.code() + ": " + error.message();
  for (const ErrorDetail& detail : error.details()) {
    if (detail.key == "reason") {
      e.message += " (" + detail.value + ")";
      break;
    }
  }
  return e;
}

engine::OpenTarget durable_target(const fs::path& path) {
  return engine::OpenTarget::durable(path.string(), engine::Durability::Standard);
}

// Fills the staging directory, then proves the result by opening it a second time. It leaves the
// directory behind on failure; import_bundle removes it.
std::expected<void, BundleImportError> open_staged_import(const fs::path& staging,
                                                          const std::vector<engine::BranchArtifact>& branches) {
  {
    // The inner block ends the first handle's lifetime before the second open, so the two never
    // exist together on the same directory.
    auto db = engine::Database::open(durable_target(staging), std::nullopt, std::nullopt);
    if (!db) return std::unexpected(staged_error(db.error()));
    auto imported = engine::import_artifact_bundle(*db, branches);
    if (!imported) return std::unexpected(staged_error(imported.error()));
    // Closing settles every write on disk before the reopen below checks it.
    if (auto closed = db->close(); !closed) return std::unexpected(staged_error(closed.error()));
  }
  auto reopened = engine::Database::open(durable_target(staging), std::nullopt, std::nullopt);
  if (!reopened) return std::unexpected(staged_error(reopened.error()));
  // This open should find the database written above. If it had to create one, the first pass left
  // nothing durable, and that becomes an error. The flag is copied out before the handle is
  // closed.
  const bool created = reopened->open_facts().created;
  (void)reopened->close();
  if (created) {
    BundleImportError e;
    e.kind = BundleImportError::Kind::StagedDatabase;
    e.code = "internal.hub.import";
    e.message = "staged import produced no durable database";
    return std::unexpected(std::move(e));
  }
  return {};
}

// The destination may be absent or an empty directory (kept until the final
// rename replaces it).
std::expected<void, BundleImportError> check_import_target(const fs::path& dest) {
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link at the destination is refused as not
  // empty even when it points to an empty directory.
  const fs::file_status status = fs::symlink_status(dest, ec);
  // A status that cannot be read passes here as well; creating the directories and the final
  // rename report their own errors later.
  if (ec || !fs::exists(status)) return {};
  BundleImportError not_empty;
  not_empty.kind = BundleImportError::Kind::TargetNotEmpty;
  not_empty.path = path_text(dest);
  if (!fs::is_directory(status)) return std::unexpected(std::move(not_empty));
  fs::directory_iterator it(dest, ec);
  // The iterator equals the end iterator only when the directory has no entries. A directory that
  // cannot be listed is reported as not empty too.
  if (ec || it != fs::directory_iterator()) return std::unexpected(std::move(not_empty));
  return {};
}

// The directory is made beside the destination because a rename cannot cross filesystems. Names
// carry six characters from an alphabet of 62, about 56.8 billion combinations, and up to 32 are
// tried.
std::expected<fs::path, BundleImportError> create_staging_directory(const fs::path& parent) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::error_code last;
  for (int tries = 0; tries < 32; ++tries) {
    std::string name = ".velmor-import-";
    for (int i = 0; i < 6; ++i) name.push_back(kAlphabet[generator() % kAlphabet.size()]);
    const fs::path candidate = parent / name;
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) return candidate;
    // When the name is already taken by a directory, create_directory returns false without an
    // error, so `last` stays unset and the next name is tried. The fallback text below is for the
    // case where that happened on each try.
    if (ec) last = ec;
  }
  return std::unexpected(BundleImportError::io(last ? last.message() : "no free staging directory name"));
}

// A rename changes the parent directory's entries, so it is the parent that has to be synced for
// the new name to survive a power loss. This is best effort: neither a failed open nor a failed
// fsync is reported.
void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::uint64_t now_micros() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  // A clock set before 1970 gives a negative count, which the cast would wrap to a huge value; it
  // becomes 0 instead.
  return micros < 0 ? 0 : static_cast<std::uint64_t>(micros);
}

CloneProgress stage_event(CloneProgress::Stage stage) {
  CloneProgress event;
  event.stage = stage;
  return event;
}

std::expected<void, CloneError> check_manifest(const proto::Manifest& manifest) {
  if (auto valid = proto::validate_manifest(manifest); !valid) {
    return std::unexpected(
        CloneError::reconstitution(BundleImportError::malformed("manifest validation: " + valid.error().message())));
  }
  // The bodies are all held in memory until the import ends, so their declared total is compared
  // with what the host has. A total equal to the limit passes, and the check is skipped when the
  // amount of memory is unknown.
  if (auto memory = engine::host_memory_bytes(); memory && manifest.total_size_bytes > *memory) {
    CloneError e;
    e.kind = CloneError::Kind::TooLarge;
    e.bundle_bytes = manifest.total_size_bytes;
    e.memory_bytes = *memory;
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace

// An unreadable requirement comes back as a Transport error, since the fault lies in what the hub
// sent; EngineMismatch is kept for a well-formed requirement that this engine does not meet.
std::expected<void, CloneError> check_engine_requirement(const proto::Manifest& manifest) {
  const std::string& text = manifest.engine_compatibility.required_engine_version;
  auto requirement = parse_requirement(text);
  if (!requirement) {
    return std::unexpected(CloneError::transport("manifest carries a malformed engine requirement: " + requirement.error()));
  }
  auto version = parse_version(engine::kEngineVersion);
  // The engine's version is a constant of the program, not input, so failing to parse it is a
  // programming error and not a result to return.
  if (!version) panic("engine version is semver");
  if (requirement->matches(*version)) return {};
  CloneError e;
  e.kind = CloneError::Kind::EngineMismatch;
  e.required = text;
  e.actual = engine::kEngineVersion;
  return std::unexpected(std::move(e));
}

// Stops at the first bad branch, so the caller gets either the complete list or one error, never a
// partial list. The version is checked before any branch is read.
std::expected<std::vector<engine::BranchArtifact>, BundleImportError> read_control_document(
    std::string_view body, const BundleObjects& objects) {
  using E = BundleImportError;
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(E::malformed("control document parse: " + parsed.error().message));
  const json::Value& doc = *parsed;
  const json::Value* version = doc.is_object() ? doc.find("bundle_control_version") : nullptr;
  if (version == nullptr || !version->is_u64() || version->as_u64() != 1) {
    return std::unexpected(E::malformed("unsupported bundle_control_version"));
  }
  std::vector<engine::BranchArtifact> branches;
  if (const json::Value* list = doc.find("branches"); list != nullptr && list->is_array()) {
    for (const json::Value& entry : list->as_array()) {
      auto branch = read_branch(entry, objects);
      if (!branch) return std::unexpected(std::move(branch.error()));
      branches.push_back(std::move(*branch));
    }
  }
  // An absent "branches" member, one that is not an array and an empty array all end here, so a
  // successful result holds at least one branch.
  if (branches.empty()) return std::unexpected(E::malformed("control document lists no branches"));
  return branches;
}

// The target, the manifest, the object bodies and the control document are all checked before the
// first directory is created, so a refusal up to that point leaves the disk untouched. The
// destination name appears only through the final rename, after the staged database has been
// reopened successfully.
std::expected<void, BundleImportError> import_bundle(const fs::path& dest, const proto::Manifest& manifest,
                                                     const BundleObjects& objects) {
  if (auto target = check_import_target(dest); !target) return target;
  // clone_dataset has run this validation already, but this function is also declared in the
  // header and may be called without it.
  if (auto valid = proto::validate_manifest(manifest); !valid) {
    return std::unexpected(BundleImportError::malformed("manifest validation: " + valid.error().message()));
  }
  // Missing hashes are gathered so that one error lists them all, whereas a mismatch returns at
  // once. With the first object absent and the second altered, the caller sees the mismatch and
  // not the missing object.
  std::vector<std::string> missing;
  for (const proto::ManifestObject& object : manifest.objects) {
    auto found = objects.find(object.hash.text());
    if (found == objects.end()) {
      missing.push_back(object.hash.text());
      continue;
    }
    // The body must match in both hash and size. A body of 12 bytes with the right hash but a
    // declared size of 10 is still reported as a hash mismatch.
    if (proto::hash_bytes(std::string_view(found->second)).text() != object.hash.text() ||
        found->second.size() != object.size_bytes) {
      return std::unexpected(hash_mismatch(object.hash.text()));
    }
  }
  if (!missing.empty()) return std::unexpected(missing_objects(std::move(missing)));
  const proto::ManifestObject* control = nullptr;
  for (const proto::ManifestObject& object : manifest.objects) {
    if (object.path == kControlDocumentPath) {
      control = &object;
      break;
    }
  }
  if (control == nullptr) {
    return std::unexpected(BundleImportError::malformed("control/bundle.json is not among the manifest objects"));
  }
  // at() cannot throw here: the loop above has found each of the manifest's objects in the map,
  // the control document's included.
  auto branches = read_control_document(objects.at(control->hash.text()), objects);
  if (!branches) return std::unexpected(std::move(branches.error()));

  std::error_code ec;
  // A bare name such as "data" has an empty parent path, which stands for the current directory.
  // Only the parent is made absolute; the rename still uses dest as given, so the working
  // directory must not change in between.
  fs::path parent = dest.parent_path();
  if (parent.empty()) parent = ".";
  parent = fs::absolute(parent, ec);
  if (ec) return std::unexpected(BundleImportError::io(ec.message()));
  // Parent directories created here stay in place if a later step fails; the cleanup below covers
  // the staging directory only.
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(BundleImportError::io(ec.message()));
  auto staging = create_staging_directory(parent);
  if (!staging) return std::unexpected(std::move(staging.error()));
  if (auto staged = open_staged_import(*staging, *branches); !staged) {
    // The outcome of the cleanup is dropped on purpose of keeping the import's own error, which is
    // the one returned.
    fs::remove_all(*staging, ec);
    return staged;
  }
  // rename(2) replaces an empty directory standing at the destination.
  fs::rename(*staging, dest, ec);
  if (ec) {
    // Cleanup gets its own error code because remove_all would overwrite ec, whose message is
    // returned below.
    std::error_code ignored;
    fs::remove_all(*staging, ignored);
    return std::unexpected(BundleImportError::io(ec.message()));
  }
  sync_directory(parent);
  return {};
}

// The frontier records the head commit of each branch in the manifest, not just that of the cloned
// branch. The caller passes the time in, so the function itself reads no clock.
engine::RemoteOrigin build_remote_origin(std::string hub_url, std::string dataset, std::string branch,
                                         const proto::Manifest& manifest, std::string manifest_hash,
                                         std::uint64_t fetched_at_micros) {
  engine::RemoteOrigin origin;
  origin.remote_url = std::move(hub_url);
  origin.dataset = std::move(dataset);
  origin.branch = std::move(branch);
  origin.manifest_hash = std::move(manifest_hash);
  origin.fetched_at_micros = fetched_at_micros;
  for (const proto::BranchEntry& entry : manifest.branches) {
    origin.base_frontier.push_back(engine::RemoteOriginFrontierEntry{entry.name, entry.head_commit, std::nullopt});
  }
  return origin;
}

// Expects a database already standing at dest. NoDatabase carries the destination path, while
// DatabaseOperation carries only the engine's error code, without its message.
std::expected<void, OriginRecordError> record_clone_origin(const fs::path& dest, const engine::RemoteOrigin& origin) {
  using K = OriginRecordError::Kind;
  std::error_code ec;
  (void)fs::status(dest, ec);
  if (ec || !fs::exists(dest)) return std::unexpected(OriginRecordError{K::NoDatabase, path_text(dest)});
  auto db = engine::Database::open(durable_target(dest), std::nullopt, std::nullopt);
  if (!db) return std::unexpected(OriginRecordError{K::DatabaseOperation, db.error().code()});
  // Opening creates a database where there is none, so this flag means dest held a directory
  // without one. Writing the origin then would describe an empty database as a clone.
  if (db->open_facts().created) {
    (void)db->close();
    return std::unexpected(OriginRecordError{K::NoDatabase, path_text(dest)});
  }
  if (auto recorded = db->record_remote_origin(origin); !recorded) {
    return std::unexpected(OriginRecordError{K::DatabaseOperation, recorded.error().code()});
  }
  if (auto closed = db->close(); !closed) {
    return std::unexpected(OriginRecordError{K::DatabaseOperation, closed.error().code()});
  }
  return {};
}

// Runs the steps in order and returns at the first failure. The sink is called on this thread
// without a check for emptiness, so it must hold a callable: an empty std::function would throw
// std::bad_function_call.
std::expected<CloneOutcome, CloneError> clone_dataset(client::HubTransport& transport, const CloneRequest& request,
                                                      const CloneProgressSink& progress) {
  using Stage = CloneProgress::Stage;
  std::string branch;
  if (request.branch) {
    branch = *request.branch;
  } else {
    auto found = transport.default_branch(request.dataset);
    if (!found) return std::unexpected(std::move(found.error()));
    branch = std::move(*found);
  }
  auto manifest_hash_text = transport.get_ref(request.dataset, branch);
  if (!manifest_hash_text) return std::unexpected(std::move(manifest_hash_text.error()));
  {
    // Sent before the hash text is parsed, so the sink can receive a text that the next step
    // refuses.
    CloneProgress event = stage_event(Stage::Resolved);
    event.branch = branch;
    event.manifest_hash = *manifest_hash_text;
    progress(std::move(event));
  }
  auto manifest_hash = proto::parse_content_hash(*manifest_hash_text);
  if (!manifest_hash) return std::unexpected(CloneError::transport("ref names a malformed manifest hash"));
  auto manifest = transport.get_manifest(*manifest_hash);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (auto met = check_engine_requirement(*manifest); !met) return std::unexpected(std::move(met.error()));
  // Everything the manifest alone can refuse is refused before any download.
  if (auto checked = check_manifest(*manifest); !checked) return std::unexpected(std::move(checked.error()));
  {
    CloneProgress event = stage_event(Stage::ManifestFetched);
    event.object_count = manifest->object_count;
    event.total_bytes = manifest->total_size_bytes;
    progress(std::move(event));
  }
  BundleObjects objects;
  objects.reserve(manifest->objects.size());
  std::uint64_t index = 0;
  for (const proto::ManifestObject& object : manifest->objects) {
    // The flag is tested before the result, so a body longer than declared is reported as a hash
    // mismatch instead of as the transport's own error.
    bool too_long = false;
    auto bytes = transport.get_object(object, &too_long);
    if (too_long) return std::unexpected(CloneError::reconstitution(hash_mismatch(object.hash.text())));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Counted up before the event is built, so the sink sees 1 to N: with three objects, 1, 2 and
    // 3 of 3.
    ++index;
    CloneProgress event = stage_event(Stage::ObjectFetched);
    event.index = index;
    event.object_count = manifest->objects.size();
    event.bytes = bytes->size();
    progress(std::move(event));
    // The body is moved into the map last, because the event above still needs its size. Two
    // entries with the same hash would share one slot.
    objects.insert_or_assign(object.hash.text(), std::move(*bytes));
  }
  progress(stage_event(Stage::Importing));
  if (auto imported = import_bundle(request.dest, *manifest, objects); !imported) {
    return std::unexpected(CloneError::reconstitution(std::move(imported.error())));
  }
  // Releases the downloaded bodies before the database is opened again; nothing below reads them.
  objects.clear();
  const engine::RemoteOrigin origin = build_remote_origin(transport.base_url_text(), request.dataset, branch,
                                                          *manifest, *manifest_hash_text, now_micros());
  if (auto recorded = record_clone_origin(request.dest, origin); !recorded) {
    return std::unexpected(CloneError::origin_recording(std::move(recorded.error())));
  }
  progress(stage_event(Stage::Done));
  // The branch and hash text are moved only now, since building the origin above still needed
  // copies of both.
  return CloneOutcome{std::move(branch), std::move(*manifest_hash_text), manifest->objects.size(),
                      manifest->total_size_bytes};
}

}  // namespace velmor::hub::clone
