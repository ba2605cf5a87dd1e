#pragma once
// Borrowed views of an open Database handed to engine operations. Each is
// built by a guard of Database (database.h) that checked, in order, that the
// database is open, that the control plane has no latched failure and (data
// scopes) that the branch is active. A scope owns only the names it carries
// and must not outlive the Database it borrows. The executor serialises
// commands; a data scope it keeps for later commands is used again only
// while the database is open and the control plane's revision is the one
// the scope was built at.

#include <cstdint>
#include <string>

#include "engine/control/open_facts.h"

namespace velmor::engine {

class Database;
class ControlPlane;
struct BranchRecord;
class VectorArtifactStore;

struct DataScope {
  std::string branch;
  std::string space;
  Database& database;
  ControlPlane& control_plane;
  // The branch's active record as the guard found it, and the control
  // plane's revision then: while the revision stays, the record is still
  // current and need not be looked up again.
  const BranchRecord* record = nullptr;
  std::uint64_t revision = 0;
};

struct VectorDataScope {
  std::string branch;
  std::string space;
  Database& database;
  ControlPlane& control_plane;
  VectorArtifactStore& vector_artifacts;

  DataScope data_scope() const { return DataScope{branch, space, database, control_plane}; }
};

struct BranchScope {
  std::string branch;
  Database& database;
  ControlPlane& control_plane;
};

// The handle every branch operation of the control plane runs on.
struct BranchOps {
  Database& database;
  ControlPlane& control_plane;
};

// What the system views read. `open` is always true in a returned view.
struct SystemView {
  OpenFacts facts;
  Database& database;
  ControlPlane& control_plane;
  VectorArtifactStore& vector_artifacts;
  bool open = true;
};

}  // namespace velmor::engine
