// A branch exported to artifact sections and replayed into a new database
// comes back row for row, each row at its own commit timestamp.
#include <gtest/gtest.h>

#include "engine/artifact/artifact_import.h"
#include "engine/artifact/branch_export.h"
#include "engine/branch/branch_operations.h"
#include "engine/control/database.h"
#include "engine/data/event/event_service.h"
#include "engine/data/json/json_service.h"
#include "engine/data/kv/kv_service.h"
#include "engine/space/product_spaces.h"
#include "storage/format/bytes.h"

namespace velmor::engine {
namespace {

Database open_db() {
  auto db = Database::open_cache(std::nullopt, std::nullopt);
  EXPECT_TRUE(db) << db.error().display();
  return std::move(*db);
}

template <class T>
T ok(std::expected<T, EngineError> r) {
  EXPECT_TRUE(r) << r.error().display();
  return std::move(*r);
}

json::Value json_of(std::string_view text) { return *json::parse(text); }

struct SpaceRows {
  std::vector<KvRow> kv;
  std::vector<JsonDocumentEntry> documents;
  std::vector<StoredEventRecord> events;
  std::vector<std::uint64_t> event_commit_timestamps;
};

// Every current row of a space, with the facts that must survive: key,
// value, timestamp (versions are renumbered by the import).
SpaceRows rows_of(Database& db, const std::string& branch, const std::string& space) {
  SpaceRows out;
  auto scope = ok(db.data_scope(branch, space));
  for (auto& row : ok(kv_scan_rows(scope, std::nullopt, std::nullopt, std::nullopt))) {
    row.version = 0;
    out.kv.push_back(std::move(row));
  }
  for (auto& doc : ok(json_scan(scope, std::nullopt, std::nullopt))) {
    doc.version = 0;
    out.documents.push_back(std::move(doc));
  }
  for (auto& e : ok(event_range(scope, 0, std::nullopt, std::nullopt, false, std::nullopt)).events) {
    out.events.push_back(e.event);
    out.event_commit_timestamps.push_back(e.timestamp);
  }
  return out;
}

class ArtifactRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = source_.default_branch_name();
    // Spaces b, a and ab on the default branch; a second branch of its own.
    auto b_scope = ok(source_.data_scope(main_, "b"));
    std::vector<KvEntry> batch;
    for (int i = 0; i < 1023; ++i) {
      char key[8];
      std::snprintf(key, sizeof key, "k%04d", i);
      batch.push_back(KvEntry{storage::bytes_of(key), storage::bytes_of(i % 7 == 0 ? "" : "value")});
    }
    ok(kv_batch_put(b_scope, std::move(batch)));
    // A key and the same key followed by a zero byte, across the page boundary.
    ok(kv_put(b_scope, storage::bytes_of("k9999"), storage::bytes_of("x")));
    storage::Bytes zero_key = storage::bytes_of("k9999");
    zero_key.push_back(0);
    ok(kv_put(b_scope, zero_key, storage::bytes_of("y")));
    ok(kv_delete(b_scope, storage::bytes_of("k0001")));

    auto a_scope = ok(source_.data_scope(main_, "a"));
    ok(json_set_document(a_scope, "doc-1", JsonPath(), json_of(R"({"n":1,"tags":["x"]})")));
    ok(json_set_document(a_scope, "doc-2", JsonPath(), json_of(R"({"n":2})")));
    ok(json_set_document(a_scope, "doc-1", JsonPath(), json_of(R"({"n":3})")));

    auto ab_scope = ok(source_.data_scope(main_, "ab"));
    for (int i = 0; i < 3; ++i) ok(event_append(ab_scope, "tick", json_of(R"({"i":)" + std::to_string(i) + "}")));

    auto ops = ok(source_.branch_ops());
    ok(create_branch(ops, "side"));
    auto side = ok(source_.data_scope("side", "default"));
    ok(kv_put(side, storage::bytes_of("only-here"), storage::bytes_of("1")));
    // Interleave: the default branch writes again after the side branch.
    ok(kv_put(b_scope, storage::bytes_of("late"), storage::bytes_of("2")));
  }

  void TearDown() override {
    (void)source_.close();
    (void)target_.close();
  }

  std::vector<BranchArtifact> export_all() {
    return {ok(export_branch_artifact(source_, main_)), ok(export_branch_artifact(source_, "side"))};
  }

  Database source_ = open_db();
  Database target_ = open_db();
  std::string main_;
};

TEST_F(ArtifactRoundTrip, EveryRowReturnsAtItsOwnTimestamp) {
  const auto bundle = export_all();
  EXPECT_EQ(bundle[0].spaces, (std::vector<std::string>{"a", "ab", "b", "default"}));
  // b's kv rows: 1024 live keys, ordered, the zero-suffixed key included.
  std::vector<std::string> walked;
  for (const auto& s : bundle[0].sections) walked.push_back(s.space + "/" + std::string(artifact_model_text(s.model)));
  EXPECT_EQ(walked, (std::vector<std::string>{"a/json", "ab/event", "b/kv"}));
  EXPECT_EQ(bundle[0].sections[2].record_count, 1025u);

  auto summary = ok(import_artifact_bundle(target_, bundle));
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary[0].section_count, 3u);

  for (const auto& [branch, space] : std::vector<std::pair<std::string, std::string>>{
           {main_, "a"}, {main_, "ab"}, {main_, "b"}, {"side", "default"}}) {
    SpaceRows before = rows_of(source_, branch, space);
    SpaceRows after = rows_of(target_, branch, space);
    EXPECT_EQ(before.kv, after.kv) << branch << "/" << space;
    ASSERT_EQ(before.documents.size(), after.documents.size());
    for (std::size_t i = 0; i < before.documents.size(); ++i) {
      EXPECT_EQ(before.documents[i].key, after.documents[i].key);
      EXPECT_EQ(before.documents[i].value, after.documents[i].value);
      EXPECT_EQ(before.documents[i].timestamp, after.documents[i].timestamp);
    }
    ASSERT_EQ(before.events.size(), after.events.size());
    for (std::size_t i = 0; i < before.events.size(); ++i) {
      EXPECT_EQ(before.events[i].event_type, after.events[i].event_type);
      EXPECT_EQ(before.events[i].payload, after.events[i].payload);
      EXPECT_EQ(before.events[i].sequence, after.events[i].sequence);
      EXPECT_EQ(before.events[i].timestamp, after.events[i].timestamp);
    }
    // An event is committed at its own timestamp.
    for (std::size_t i = 0; i < after.events.size(); ++i) {
      EXPECT_EQ(after.event_commit_timestamps[i], after.events[i].timestamp);
    }
  }
  auto chain = ok(event_verify_chain(ok(target_.data_scope(main_, "ab"))));
  EXPECT_TRUE(chain.valid);
  EXPECT_EQ(chain.length, 3u);

  // A second import into branches that now hold content is refused.
  auto again = import_artifact_bundle(target_, bundle);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "conflict.engine.artifact_import");
  EXPECT_EQ(again.error().message(), "import target branch already holds content");
}

TEST_F(ArtifactRoundTrip, ReplayErrorsNameTheirRecord) {
  auto event_section = [](std::uint64_t sequence, std::string payload) {
    ArtifactSectionWriter w;
    w.append_u64(sequence);
    w.append_text("tick");
    w.append_text(payload);
    w.append_u64(1'000'000);
    EXPECT_TRUE(w.finish_record());
    return ArtifactSection{"default", ArtifactModel::Event, std::nullopt, 1, w.take_payload()};
  };
  auto import_one = [&](ArtifactSection section) {
    auto db = open_db();
    auto r = import_artifact_bundle(db, {BranchArtifact{"main", {"default"}, {std::move(section)}, std::nullopt}});
    (void)db.close();
    return r ? std::string("ok") : r.error().code() + ": " + r.error().message();
  };
  EXPECT_EQ(import_one(event_section(0, R"({"a":1})")), "ok");
  EXPECT_EQ(import_one(event_section(5, R"({"a":1})")),
            "corruption.engine.artifact_payload: event sequence gap: expected 0, artifact carries 5");
  EXPECT_EQ(import_one(event_section(0, R"({"a":1} {})")),
            "corruption.engine.artifact_payload: artifact payload section is malformed: payload JSON decode failed: "
            "trailing characters at line 1 column 9");
  EXPECT_EQ(import_one(event_section(0, "{\"a\":\"\xff\"}")),
            "corruption.engine.artifact_payload: artifact payload section is malformed: payload JSON decode failed: "
            "invalid unicode code point");
}

}  // namespace
}  // namespace velmor::engine
