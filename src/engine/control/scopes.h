#pragma once
// Borrowed views of an open Database handed to engine operations. Each is
// built by a guard of Database (database.h) that checked, in order, that the
// database is open, that the control plane has no latched failure and (data
// scopes) that the branch is active. A scope owns only the names it carries
// and must not outlive the Database it borrows; the executor serialises
// commands, so no scope outlives its command.

#include <string>

#include "engine/control/open_facts.h"

namespace velmor::engine {

class Database;
class ControlPlane;
class VectorArtifactStore;

struct DataScope {
  std::string branch;
  std::string space;
  Database& database;
  ControlPlane& control_plane;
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
