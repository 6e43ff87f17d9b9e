#include "monitoring/startup_monitor_outcome.hpp"

namespace velmora::monitoring {

bool StartupMonitorOutcome::is_confirmed_failure() const noexcept {
  return std::holds_alternative<BuildFailed>(value) || std::holds_alternative<Failed>(value) ||
         std::holds_alternative<StartupFailed>(value) || std::holds_alternative<TimedOut>(value) ||
         std::holds_alternative<ServerStopped>(value);
}

}  // namespace velmora::monitoring
