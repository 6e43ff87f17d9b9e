#pragma once
// Whether a bound live status belongs to a selection (project, Application, IDE launch, scope),
// without starting, stopping or signalling anything. A broker still preparing its compiler shows
// no complete identity yet: its preparation is proved through the durable fence, the recorded
// children and the process table, twice around the ownership scan, and the accepted status names
// the selected Application and is sealed. The endpoint is compared at every stage, so a broker
// replaced meanwhile is never taken for the one that answered. Blocking.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "error/result.hpp"
#include "jps_state/broker_fence.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_client/broker_selection_checks.hpp"
#include "jps_launch/build_scope.hpp"
#include "jps_client/launch_model.hpp"
#include "jps_client/status_observation/bound_status.hpp"

namespace velmora::headless_jps::status_observation {

// The selection a status is inspected for.
struct LiveSelection {
  const LaunchStatusInputs& launch;
  std::string_view application;
  const ResolvedBuildScope& scope;
  bool compile_tests = false;  // the launch's Gosu test compilation setting
};

// What the inspection reaches beyond the status records: the launch model's Application and
// ownership checks, the broker's scope check, and the process scan's proof that no Studio and no
// other builder owns the project's JPS (jps_ownership, above this module).
struct LiveSelectionServices {
  LaunchModel& launch_model;
  BrokerSelectionChecks& checks;
  std::function<Status(const std::filesystem::path& project_root, std::optional<std::uint32_t> own_builder)>
      ensure_ownership;
};

// A preload phase and an identity recording no child and no session.
bool is_passive_preload_status(const HeadlessJpsStatus& status);

// The scope an observed request stands for: the selected one, or (in an active phase only) the
// project-wide rebuild or make.
Result<ResolvedBuildScope> observed_scope(const std::optional<std::string>& observed_kind, HeadlessJpsPhase phase,
                                          const ResolvedBuildScope& selected, bool compile_tests);

Status validate_passive_preload_fence(const HeadlessJpsStatus& status, const DurableBrokerFence& fence,
                                      const LiveSelection& selection, const ExpectedBrokerEndpoint& endpoint);

// One proof of a passive preload; the fence it proved.
Result<DurableBrokerFence> inspect_live_selection_with_validator(const BrokerPaths& paths,
                                                                 const ExpectedBrokerEndpoint& endpoint,
                                                                 const HeadlessJpsStatus& status,
                                                                 const LiveSelection& selection);

// The accepted status: a passive preload comes back naming the Application and sealed, any other
// status unchanged.
Result<HeadlessJpsStatus> inspect_live_selection(BoundStatus bound, const BrokerPaths& paths,
                                                 const LiveSelection& selection, const LiveSelectionServices& services);

}  // namespace velmora::headless_jps::status_observation
