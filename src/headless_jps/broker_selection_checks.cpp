/*
 * Gives the selection checks their base behaviour: each ignores its arguments and returns the
 * kBrokerNotBuilt error. The methods are virtual and callers take the checks by reference, so a
 * derived class can answer instead. With the shared object below, a release that finds a live
 * status ends at its check, before the stop.
 */
#include "headless_jps/broker_selection_checks.hpp"

#include <string>

namespace velmora::headless_jps {

Status BrokerSelectionChecks::validate_fast_ready_broker_selection(const HeadlessJpsStatus&,
                                                                   const std::filesystem::path&, std::string_view,
                                                                   const std::filesystem::path&) {
  return VelmoraError::message(std::string(kBrokerNotBuilt));
}

Status BrokerSelectionChecks::validate_live_or_durable_selection(const BrokerPaths&, const LaunchStatusInputs&,
                                                                 std::string_view, const SelectedScopeIdentity&,
                                                                 const HeadlessJpsStatus&) {
  return VelmoraError::message(std::string(kBrokerNotBuilt));
}

Status BrokerSelectionChecks::validate_live_scope_identity(const HeadlessJpsIdentity&, const ResolvedBuildScope&) {
  return VelmoraError::message(std::string(kBrokerNotBuilt));
}

Result<std::optional<std::uint32_t>> BrokerSelectionChecks::validate_ready_selection_identity(
    const HeadlessJpsStatus&) {
  return VelmoraError::message(std::string(kBrokerNotBuilt));
}

// The function-local static is built once, on the first call, even with several threads. The class
// has no data members, so sharing it shares no state.
BrokerSelectionChecks& engine_broker_selection_checks() {
  static BrokerSelectionChecks checks;
  return checks;
}

}  // namespace velmora::headless_jps
