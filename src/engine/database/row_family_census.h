#pragma once
// The census describe uses until a primitive's own service supplies one: it
// counts the live rows of a family in the space at the branch head. That is
// the kv and JSON document count exactly, and the event count of a dense
// event log (one row per event). Vector collections and graphs come from
// their services' listings.

#include "engine/control/system_views.h"

namespace velmor::engine {

class RowFamilyCensus final : public PrimitiveCensus {
 public:
  std::expected<std::uint64_t, EngineError> kv_count(const DataScope& scope) const override;
  std::expected<std::uint64_t, EngineError> json_count(const DataScope& scope) const override;
  std::expected<std::uint64_t, EngineError> event_count(const DataScope& scope) const override;
  std::expected<std::vector<VectorCollectionCensus>, EngineError> vector_collections(
      const DataScope& scope) const override;
  std::expected<std::vector<GraphCensus>, EngineError> graphs(const DataScope& scope) const override;
};

}  // namespace velmor::engine
