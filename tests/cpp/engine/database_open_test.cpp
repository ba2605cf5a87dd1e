// Opening a database: the control plane a new database gets, the memory
// budget minimum, a requested default branch, and close.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "database_test_support.h"
#include "engine/database/control_plane_setup.h"
#include "engine/codec/registry_records_codec.h"
#include "engine/control/storage_bring_up.h"
#include "engine/space/space_catalog.h"

namespace velmor::engine {
namespace {

using testing::open_cache_database;
using testing::read_control;

// Opens cache and durable databases and checks what the open leaves behind: control rows read
// straight from storage, the facts kept on the handle and, on disk, the contents of the directory.
// Expected rows come from the engine's own encoders, so the tests tie each key to its record
// without spelling out bytes. Refused opens are followed by a look at the directory to see that it
// was left as it was. DurableDirectory gives a test a private path and clears it at the end. The
// last tests cover closing and moving a handle, and the readme written into a directory.
TEST(DatabaseOpen, NewCacheDatabaseHoldsTheNineControlRowsAndTheDefaultSpaces) {
  Database db = open_cache_database();
  EngineStorage& storage = db.storage();
  // new_branch_record must give an equal record for equal arguments. The record built here is
  // compared with the stored one, so an id drawn at random would break the test.
  const BranchRecord def = new_branch_record("default", 1);

  EXPECT_EQ(read_control(storage, identity_key(), EngineStorageSpace::IdentityRows), encode_database_identity(1));
  EXPECT_EQ(read_control(storage, local_instance_identity_key(), EngineStorageSpace::IdentityRows),
            encode_local_instance_identity(1));
  EXPECT_EQ(read_control(storage, storage_space_registry_key(), EngineStorageSpace::RegistryRows),
            encode_storage_space_registry());
  EXPECT_EQ(read_control(storage, capabilities_registry_key(), EngineStorageSpace::RegistryRows),
            encode_capability_registry());
  EXPECT_EQ(read_control(storage, migrations_registry_key(), EngineStorageSpace::RegistryRows),
            encode_migration_registry());
  EXPECT_EQ(read_control(storage, branch_index_key(), EngineStorageSpace::BranchCatalogRows),
            encode_branch_name_list(kBranchIndexFamily, {"default"}).value());
  EXPECT_EQ(read_control(storage, default_branch_key(), EngineStorageSpace::BranchCatalogRows),
            encode_default_branch("default"));
  EXPECT_EQ(read_control(storage, pending_branch_index_key(), EngineStorageSpace::BranchCatalogRows),
            encode_branch_name_list(kPendingBranchIndexFamily, {}).value());
  EXPECT_EQ(read_control(storage, branch_record_key("default"), EngineStorageSpace::BranchCatalogRows),
            encode_branch_record(def));

  // All nine rows came in one commit.
  auto rows = scan_prefix_rows(storage, kControlBranchId, EngineStorageSpace::BranchCatalogRows,
                               storage::bytes_of("\x01"), AsOfPoint::latest(), std::nullopt, std::nullopt);
  ASSERT_TRUE(rows.has_value());
  // The commit version of the identity row stands for the creating commit, and each row found in
  // the branch catalog must carry the same one. A row added by a later commit would show up as a
  // higher version.
  auto identity = read_point_row(storage, testing::control_row(identity_key(), EngineStorageSpace::IdentityRows),
                                 AsOfPoint::latest());
  for (const EngineRow& row : *rows) EXPECT_EQ(row.commit_version, (*identity)->commit_version);

  // The space catalog is read through the branch record, not through a control key. A new branch
  // starts with the one space `default`, which is also the count that the verification returns.
  EXPECT_EQ(scan_space_catalog(storage, def).value(), std::vector<std::string>{"default"});
  EXPECT_EQ(verify_space_catalog(storage, def).value(), 1u);

  EXPECT_EQ(db.default_branch_name(), "default");
  EXPECT_EQ(db.control_plane().catalog().size(), 1u);
  EXPECT_FALSE(db.control_plane().has_failure());
  const OpenFacts& facts = db.open_facts();
  EXPECT_EQ(facts.target, DatabaseTarget::Cache);
  EXPECT_TRUE(facts.created);
  EXPECT_FALSE(facts.durable);
  EXPECT_TRUE(db.is_open());
}

TEST(DatabaseOpen, MemoryBudgetMinimumIsOneMebibyte) {
  // One byte short of 1024 * 1024 = 1048576. The open with exactly 1048576 further down succeeds,
  // so the minimum itself is allowed.
  auto refused = Database::open_cache(1048575, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "invalid_argument.engine.persistence");
  EXPECT_EQ(refused.error().message(), "persistence request was invalid");
  // The whole list is compared, so the order of the details counts as well as their text.
  EXPECT_EQ(refused.error().details(),
            (std::vector<ErrorDetail>{{"field", "memory_budget"},
                                      {"reason", "storage memory budget is below the minimum supported size"},
                                      {"minimum_bytes", "1048576"}}));
  EXPECT_EQ(refused.error().retry_policy(), RetryPolicy::Never);

  auto opened = Database::open_cache(1048576, std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->open_facts().memory_budget.source, MemoryBudgetSource::Explicit);
  EXPECT_EQ(opened->open_facts().memory_budget.total_bytes, 1048576u);
  // With an explicit budget no host size is reported. The derived budget in the next test does
  // report one.
  EXPECT_FALSE(opened->open_facts().memory_budget.usable_host_bytes.has_value());

  // Durable databases check the minimum before anything else too.
  auto durable = Database::open_durable("/nonexistent/velmor-test", Durability::Standard, 1);
  ASSERT_FALSE(durable.has_value());
  EXPECT_EQ(durable.error().code(), "invalid_argument.engine.persistence");
}

TEST(DatabaseOpen, WithoutBudgetTheBudgetIsDerivedFromTheHost) {
  Database db = open_cache_database();
  const MemoryBudgetReport& budget = db.open_facts().memory_budget;
  EXPECT_EQ(budget.source, MemoryBudgetSource::DerivedFromHost);
  EXPECT_TRUE(budget.usable_host_bytes.has_value());
  // The derived size depends on the machine that runs the test, so only a nonzero total can be
  // checked.
  EXPECT_GT(budget.total_bytes, 0u);
}

TEST(DatabaseOpen, RequestedDefaultBranchNamesTheOnlyBranch) {
  Database db = open_cache_database("main");
  EXPECT_EQ(db.default_branch_name(), "main");
  // The requested name takes the place of `default` and is not added beside it, hence a single
  // catalog entry.
  ASSERT_EQ(db.control_plane().catalog().size(), 1u);
  const BranchRecord& main = db.control_plane().catalog().at("main");
  EXPECT_EQ(main, new_branch_record("main", 1));
  // Checked before the ids are compared, because two nil ids would also be equal. A first branch
  // uses its own id as its storage branch id.
  EXPECT_FALSE(main.branch_id.is_nil());
  EXPECT_EQ(main.branch_id, main.storage_branch_id);
  EXPECT_EQ(read_control(db.storage(), default_branch_key(), EngineStorageSpace::BranchCatalogRows),
            encode_default_branch("main"));
  // The catalog entry alone is not enough: the branch must exist in storage too, or rows could not
  // be committed under it.
  EXPECT_EQ(lookup_storage_branch(db.storage(), main.storage_branch_id).value(), true);
}

// A fresh directory per test, removed afterwards.
class DurableDirectory {
 public:
  // The process id keeps test processes running at the same time apart, and the counter keeps
  // objects within one process apart: process 4242 gets names ending in 4242-0, then 4242-1.
  // Anything left under a reused name is removed. The directory itself is not created, so a test
  // that needs it beforehand must make it.
  DurableDirectory() {
    path_ = std::filesystem::temp_directory_path() /
            ("velmor-engine-open-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(path_);
  }
  // Locals are destroyed in reverse order, so a test must declare this object before its
  // databases. Their handles are then gone by the time the files are removed.
  ~DurableDirectory() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(DatabaseOpen, DurableDatabaseIsCreatedThenReopenedWithItsControlPlane) {
  DurableDirectory dir;
  {
    // The inner block ends the first handle before the directory is opened again. The later open
    // uses another durability setting, which shows that the setting may differ from the one used
    // at creation.
    auto db = Database::open_durable(dir.path().string(), Durability::Always, std::nullopt);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    EXPECT_EQ(db->open_facts().target, DatabaseTarget::DurableLocal);
    EXPECT_TRUE(db->open_facts().durable);
    EXPECT_TRUE(db->open_facts().created);
    EXPECT_EQ(read_control(db->storage(), storage_space_registry_key(), EngineStorageSpace::RegistryRows),
              encode_storage_space_registry());
    auto closed = db->close();
    ASSERT_TRUE(closed.has_value()) << closed.error().display();
    EXPECT_TRUE(closed->durable);
    EXPECT_TRUE(closed->durable_state_synced);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "README.md"));
  auto reopened = Database::open_durable(dir.path().string(), Durability::Standard, std::nullopt);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  // False here means that the open found the existing database. A fresh one in its place would
  // hold the same identity row, so the row check alone could not tell.
  EXPECT_FALSE(reopened->open_facts().created);
  EXPECT_EQ(read_control(reopened->storage(), identity_key(), EngineStorageSpace::IdentityRows),
            encode_database_identity(1));
  // A second opener of the same directory is refused while the first holds it.
  auto second = Database::open_durable(dir.path().string(), Durability::Standard, std::nullopt);
  // The handle `reopened` is still alive at this point, and the refusal applies even though both
  // opens come from the same process.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), "failed_precondition.engine.writer_lock");
}

TEST(DatabaseOpen, DurableOpenRefusesAnOldLayoutBeforeTouchingTheDirectory) {
  DurableDirectory dir;
  std::filesystem::create_directories(dir.path());
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // open looks at the directory.
  std::ofstream(dir.path() / "velmor.toml") << "old";
  auto db = Database::open_durable(dir.path().string(), Durability::Standard, std::nullopt);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code(), "failed_precondition.engine.layout_version");
  // The iterator does not descend, and the one entry is the file made above. A lock file, readme
  // or folder left by the refused open would raise the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(DatabaseOpen, DurableOpenRefusesADirectoryHoldingOtherFilesAndNoDatabase) {
  DurableDirectory dir;
  std::filesystem::create_directories(dir.path() / "src" / "deep");
  std::ofstream(dir.path() / "notes.txt") << "mine";
  // The nested name has a `.tmp` part. It must survive, which shows that a refused open does not
  // clear away such files below the top level.
  std::ofstream(dir.path() / "src" / "deep" / "draft.object@.1.0a1b2c3d.2.tmp@") << "mine too";
  auto db = Database::open_durable(dir.path().string(), Durability::Standard, std::nullopt);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code(), "invalid_argument.engine.persistence");
  // The message has to name the directory, so that the caller can tell which path was refused.
  EXPECT_NE(db.error().message().find(dir.path().string()), std::string::npos) << db.error().message();
  // Nothing was made, locked or removed in it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "locks"));
  // The two entries are `src` and `notes.txt`. The nested file is not counted here and therefore
  // gets its own check.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "src" / "deep" / "draft.object@.1.0a1b2c3d.2.tmp@"));
}

TEST(DatabaseOpen, DurableOpenRefusesAPathHoldingANulByte) {
  DurableDirectory dir;
  std::filesystem::create_directories(dir.path());
  // The explicit length 3 is needed: without it the string would end at the leading NUL and
  // nothing would be appended.
  const std::string path = (dir.path() / "db").string() + std::string("\0.d", 3);
  auto db = Database::open_durable(path, Durability::Standard, std::nullopt);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code(), "invalid_argument.engine.persistence");
  // A system call given this path as a C string would stop at the NUL and see `db`. That `db` does
  // not exist shows that the path was not cut short and used.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "db"));
}

TEST(DatabaseClose, SecondCloseReturnsTheKeptSummaryAndGuardsRefuse) {
  Database db = open_cache_database();
  auto first = db.close();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_FALSE(first->durable);
  EXPECT_FALSE(first->already_closed);
  EXPECT_FALSE(db.is_open());

  // Closing twice is not an error. The second call repeats the durability facts of the first and
  // differs in already_closed, which tells the caller that nothing was left to do.
  auto second = db.close();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->durable);
  EXPECT_EQ(second->durable_state_synced, first->durable_state_synced);
  EXPECT_TRUE(second->already_closed);

  const std::string_view closed = "database handle is closed and cannot accept operations";
  testing::expect_error(db.ensure_open(), "failed_precondition.engine.runtime_closed", closed);
  testing::expect_error(db.system_view(), "failed_precondition.engine.runtime_closed", closed);
  testing::expect_error(db.branch_ops(), "failed_precondition.engine.runtime_closed", closed);
  testing::expect_error(db.data_scope("default", "default"), "failed_precondition.engine.runtime_closed", closed);
  testing::expect_error(db.remote_origin(), "failed_precondition.engine.runtime_closed", closed);
  testing::expect_error(db.version_at_time("default", 1), "failed_precondition.engine.runtime_closed", closed);
  // Only the catalog lookup still answers.
  EXPECT_TRUE(db.control_plane().lend_active("default").has_value());
}

TEST(DatabaseClose, MovedDatabaseKeepsItsScopesValid) {
  Database db = open_cache_database();
  // The address is taken before the move and must be the same afterwards. Scopes refer to the
  // control plane, so it has to live outside the handle object; held by value inside it, it would
  // change address with the move.
  ControlPlane* plane = &db.control_plane();
  Database moved = std::move(db);
  EXPECT_EQ(&moved.control_plane(), plane);
  EXPECT_TRUE(moved.data_scope("default", "default").has_value());
  EXPECT_TRUE(moved.close().has_value());
}

TEST(DatabaseReadme, WrittenOnlyWhenAbsentAndNeverOverwritten) {
  const auto dir = std::filesystem::temp_directory_path() / ("velmor-readme-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  write_database_readme(dir);
  std::ifstream in(dir / "README.md", std::ios::binary);
  // The extra parentheses around the first iterator keep this line from being read as a function
  // declaration. Binary mode hands over the bytes unchanged, which the search for a carriage
  // return below depends on.
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, database_readme_text());
  EXPECT_TRUE(written.starts_with("# VelmorDB database\n\n"));
  EXPECT_TRUE(written.ends_with("Python: pip install velmordb\n"));
  EXPECT_EQ(written.find('\r'), std::string::npos);

  {
    // The block closes the stream, so the replaced text is on disk before the readme is written
    // again.
    std::ofstream other(dir / "README.md", std::ios::binary | std::ios::trunc);
    other << "mine";
  }
  write_database_readme(dir);
  std::ifstream again(dir / "README.md", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), "mine");

  // A directory of that name is left alone too, and a missing directory is ignored.
  std::filesystem::remove(dir / "README.md");
  // The regular file had to be removed first, since a directory cannot be created under a name
  // that a file holds.
  std::filesystem::create_directory(dir / "README.md");
  write_database_readme(dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "README.md"));
  // The function returns nothing, so what is checked here is that the call comes back without
  // throwing.
  write_database_readme(dir / "missing");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmor::engine
