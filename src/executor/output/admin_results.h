#pragma once
// The administration payloads built from the engine's system views. Figures,
// texts and lists are copied unchanged; the engine's numbered states become
// the output enumerations, and describe gains the two capabilities only the
// executor provides (arrow and inference).

#include "engine/control/system_views.h"
#include "executor/output/admin_outputs.h"

namespace velmor::executor {

DatabaseTarget database_target_from_view(engine::DatabaseTarget target);
MemoryBudgetInfo memory_budget_from_view(const engine::MemoryBudgetReport& report);
DatabaseInfo database_info_from_view(const engine::DatabaseInfo& info);
HealthReport health_report_from_view(const engine::HealthReport& report);
MetricsReport metrics_report_from_view(const engine::MetricsReport& report);
StorageReport storage_report_from_view(const engine::StorageReport& report);
DatabaseConfig database_config_from_view(const engine::DatabaseConfig& config);
DatabaseDescription database_description_from_view(engine::DatabaseDescription description);

}  // namespace velmor::executor
