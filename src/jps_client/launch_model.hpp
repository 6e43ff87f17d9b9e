#pragma once
// The seam to the JPS launch model: what the broker client, the broker process and passive
// inspection ask of it. The base class answers kLaunchModelUnanswered to everything but a fresh
// resolution, so a test model overrides only what it plays; the engine's model answers all of it
// from launch discovery and the records it keeps beside each launch it resolved.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "jps_records/build_records.hpp"
#include "jps_launch/build_scope.hpp"
#include "jps_launch/launch_plan.hpp"
#include "jps_launch/launch_status.hpp"
#include "jps_records/status_records.hpp"

namespace velmora::headless_jps {

inline constexpr std::string_view kLaunchModelUnanswered = "this JPS launch model does not answer that request";

class LaunchModel {
 public:
  virtual ~LaunchModel() = default;
  // The validated launch of the project's selection (no IDE and no Application: its default),
  // as far as a status takes it.
  virtual Result<LaunchStatusInputs> discover_build_main_launch(const std::filesystem::path& project_root,
                                                                const std::optional<std::filesystem::path>& ide,
                                                                const std::optional<std::string>& application) = 0;
  // The same resolution, offered a launch resolved before: the model may reuse its frozen
  // compiler capability instead of probing the IDE again. Resolving afresh is always correct.
  virtual Result<LaunchStatusInputs> discover_build_main_launch_with_frozen_capability(
      const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& ide,
      const std::optional<std::string>& application, const std::optional<LaunchStatusInputs>& frozen);
  // The capability the project's running broker was resolved with for this Application, as a
  // launch to offer as the frozen one; none when no broker's fence and kept capability name it.
  virtual std::optional<LaunchStatusInputs> frozen_launch_of_running_broker(const std::filesystem::path& project_root,
                                                                           std::string_view application);
  // Whether a trimmed Application name may be inspected in the project.
  virtual Status validate_inspection_application(const std::filesystem::path& project_root,
                                                 std::string_view application);
  // The selected Application against the resolved launch.
  virtual Status validate_selected_application(const LaunchStatusInputs& launch, std::string_view application);
  // The Application check again, then proof that no Studio and no BuildMain but `own_builder`
  // owns the project's JPS.
  virtual Status validate_selected_application_and_ownership(const LaunchStatusInputs& launch,
                                                             std::string_view application,
                                                             std::optional<std::uint32_t> own_builder);
  // The Make scope of the selected Application ("selected Application Make policy was not
  // resolved" when the launch has no Make policy for it).
  virtual Result<SelectedScopeIdentity> resolve_build_scope(const LaunchStatusInputs& launch,
                                                            std::string_view application);
  // The selected Application's Make policy as the launch recorded it; nothing when it could not
  // be resolved.
  virtual std::optional<SelectedMakePolicy> make_policy(const LaunchStatusInputs& launch);
  // The scope of a request of `scope` (a rebuild, or the Make policy's scope and flag).
  virtual Result<SelectedScopeIdentity> resolve_request_scope(const LaunchStatusInputs& launch,
                                                              std::string_view application, HeadlessJpsBuildScope scope,
                                                              bool no_error_check);
  // A dry run of the request: `completed` with the text "Dry run: …" and nothing delivered, or
  // `unavailable` with why not. Touches no broker.
  virtual HeadlessJpsBuildOutcome dry_run(const HeadlessJpsBuildRequest& request);
  // The scope a release stops: a stopping project rebuild's own, else the selected one.
  virtual Result<SelectedScopeIdentity> resolve_release_scope(const std::optional<DurableBrokerFence>& fence,
                                                              std::optional<HeadlessJpsPhase> live_phase,
                                                              const LaunchStatusInputs& launch,
                                                              std::string_view application,
                                                              const SelectedScopeIdentity& selected);
  // The canonical `Contents` directory of an IDE application.
  virtual Result<std::filesystem::path> resolve_ide_contents(const std::filesystem::path& ide_app_path);
  // The status of the selection's broker for its resolved launch.
  virtual Result<HeadlessJpsStatus> inspect_selection_for_launch(const LaunchStatusInputs& launch,
                                                                 std::string_view application);
  // Whether the project's server runs, as the model's scopes ask it; none when the model cannot
  // tell (a project rebuild is then refused).
  virtual ServerActivityCheck server_activity_check() const { return {}; }
};

// What the engine's model reaches beyond the broker (jps_ownership answers both from the process
// scan; that proof itself stops brokers exactly, so it sits above this module).
struct LaunchModelServices {
  // Proves that no Studio and no BuildMain but the given one owns the project's JPS state.
  std::function<Status(const std::filesystem::path& project_root, std::optional<std::uint32_t> own_builder)>
      prove_ownership;
  // Whether the project's server runs; a project rebuild needs it.
  ServerActivityCheck server_activity;
  // The broker's paths are under this home (the effective account's when empty).
  std::optional<std::filesystem::path> account_home;
};

// The launch model over this module's discovery. A launch it did not resolve itself (no record
// kept beside it) is resolved afresh, or refused where a record is needed. Without an ownership
// proof every ownership check fails, and without a server check a project rebuild does.
std::unique_ptr<LaunchModel> make_engine_launch_model(LaunchModelServices services);

// The engine's model without the process scan's services: discovery, scopes, the dry run of an
// Application Make. The process scan offers the model with them.
LaunchModel& engine_launch_model();

}  // namespace velmora::headless_jps
