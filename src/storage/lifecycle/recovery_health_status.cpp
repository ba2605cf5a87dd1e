#include "storage/lifecycle/recovery_health_status.h"

#include "core/saturating.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {

namespace {

ReportedRecoveryFault report_fault(const RecoveryFault& fault) {
  std::string reason(fault.message.view());
  return ReportedRecoveryFault{std::move(reason), fault.detail, reported_recovery_fault_kind(fault.kind)};
}

}  // namespace

ReportedRecoveryHealth recovery_health_status(const RecoveryHealth& health) {
  ReportedRecoveryHealth out;
  switch (health.kind) {
    case RecoveryHealth::Kind::Healthy: return out;
    case RecoveryHealth::Kind::Degraded: {
      for (const RecoveryFault& f : health.faults) out.faults.push_back(report_fault(f));
      out.state = 1;
      constexpr std::uint8_t kImpact[] = {0, 2, 3};
      out.impact = health.level <= 2 ? kImpact[health.level] : 3;
      return out;
    }
    case RecoveryHealth::Kind::Failed: {
      out.state = 2;
      out.impact = 0;
      if (!health.faults.empty()) {
        const RecoveryFault& f = health.faults.front();
        out.faults.push_back(report_fault(f));
        if (f.kind == 8) out.impact = 2;
        if (f.kind == 9 || f.kind == 12 || f.kind == 13) out.impact = 1;
      }
      return out;
    }
  }
  return out;
}

std::uint64_t recovery_health_epoch(const RecoveryHealth& health) {
  switch (health.kind) {
    case RecoveryHealth::Kind::Healthy: return 1;
    case RecoveryHealth::Kind::Degraded: return saturating_add(health.faults.size(), 1);
    case RecoveryHealth::Kind::Failed: return 2;
  }
  return 2;
}

}  // namespace velmor::storage
