/*
 * Switches the Build Accelerator on or off for one project and reports the outcome. Every path
 * resolves the context and selection, observes the broker, reads or changes the idea state under
 * the "lock" file lock, and projects the broker status onto the resulting report. A real change
 * also needs the project's operation lease, which is taken before that lock. Dry runs go round the
 * lease and instead compare the state before and after. The broker is observed before the lock is
 * taken, so the projection shows it as it was then.
 */
#include "build_accelerator_commands/commands.hpp"

#include "build_accelerator/selection.hpp"
#include "build_accelerator_commands/projection.hpp"
#include "jps_client/broker_client.hpp"
#include "jps_state/exclusion_lease.hpp"
#include "jps_state/stable_file_memo.hpp"

namespace velmora::build_accelerator {

namespace fs = std::filesystem;
using headless_jps::HeadlessJpsPhase;
using headless_jps::HeadlessJpsStatus;

namespace {

// Phases with a broker at work. Stopping and Failed are left out on purpose: set_under_lease
// refuses them separately, for switching on as well as off.
bool active_phase(HeadlessJpsPhase phase) {
  return phase == HeadlessJpsPhase::Preloading || phase == HeadlessJpsPhase::Ready ||
         phase == HeadlessJpsPhase::Building || phase == HeadlessJpsPhase::ReplacementPreloading;
}

BuildAcceleratorIdeaStateFingerprint fingerprint_of(const BuildAcceleratorIdeaState& state) {
  return build_accelerator_idea_state_fingerprint(state.observed, state.provenance);
}

Result<BuildAcceleratorReport> dry_run(const BuildAcceleratorUpdateRequest& request,
                                       const BuildAcceleratorServices& services) {
  // Resolving the context comes first because the selection check needs the canonical root, and
  // the broker inspection needs the validated application and bundle.
  const BuildAcceleratorContext context = TRY(resolve_context(request.project_root));
  const BuildAcceleratorSelection selection =
      TRY(validate_build_accelerator_selection(context.project_root, request.application_name, request.ide_app_path));
  const HeadlessJpsStatus status = headless_jps::inspect_headless_jps_selection(
      context.project_root, selection.application_name, selection.app_path, *services.launch_model);
  // The lock is optional here because a dry run may not create one. When it is empty, nothing
  // keeps a concurrent change out, so the checks below have to detect one.
  std::optional<BuildAcceleratorLock> lock = TRY(BuildAcceleratorLock::acquire_existing(context));
  TRY(ensure_studio_closed(context.project_root, services.studio_scan));
  const BuildAcceleratorIdeaState before = TRY(read_build_accelerator_idea_state(context));
  const BuildAcceleratorReport transition =
      request.enabled
          ? TRY(configure_lazy_build_accelerator_from_state(context, true, before.observed, before.provenance))
          : TRY(disable_build_accelerator_from_state(context, true, before.observed, before.provenance));
  // A second read after the transition was computed. Its fingerprint must equal the first,
  // otherwise the report would describe a change from a state that is already gone.
  const BuildAcceleratorIdeaState after = TRY(read_build_accelerator_idea_state(context));
  // If no lock existed at the start but one can be taken now, another command came by in between.
  // The result is dropped even if the fingerprints would match.
  if (!lock && TRY(BuildAcceleratorLock::acquire_existing(context))) return build_accelerator_dry_run_changed_error();
  if (fingerprint_of(after) != fingerprint_of(before)) return build_accelerator_dry_run_changed_error();
  return project_headless_jps_status_for_selection(transition, context.project_root, status, selection);
}

// The locked inspection with the broker's projection.
Result<BuildAcceleratorReport> projected_inspection(const BuildAcceleratorContext& context,
                                                    const BuildAcceleratorSelection& selection,
                                                    const HeadlessJpsStatus& status, std::optional<bool> requested,
                                                    bool changed) {
  // Held until return, so the inspection and the projection built on it see one state. The caller
  // must have let go of its own "lock" by then.
  const BuildAcceleratorLock lock = TRY(BuildAcceleratorLock::acquire_named(context, "lock"));
  const BuildAcceleratorReport report = TRY(inspect_from_context(context, requested, changed));
  return project_headless_jps_status_for_selection(report, context.project_root, status, selection);
}

// Looks once and, if the report carries "broker_unhealthy", looks a second time with a newly
// observed status. The second report is returned whatever it says, so there are at most two
// passes. Context and selection are resolved once and shared by both.
template <class Inspect>
Result<BuildAcceleratorReport> inspect_twice_when_unhealthy(const BuildAcceleratorInspectRequest& request,
                                                            const Inspect& inspect_broker) {
  const BuildAcceleratorContext context = TRY(resolve_context(request.project_root));
  const BuildAcceleratorSelection selection =
      TRY(validate_build_accelerator_selection(context.project_root, request.application_name, request.ide_app_path));
  const auto once = [&]() -> Result<BuildAcceleratorReport> {
    const HeadlessJpsStatus status = inspect_broker(context.project_root, selection);
    return projected_inspection(context, selection, status, std::nullopt, false);
  };
  BuildAcceleratorReport report = TRY(once());
  if (has_warning_code(report, "broker_unhealthy")) return once();
  return report;
}

}  // namespace

BuildAcceleratorIdeaStateFingerprint build_accelerator_idea_state_fingerprint(
    const ObservedRegistrySettings& observed, const std::optional<LoadedProvenance>& provenance) {
  // Compares content rather than parsed values. Missing provenance stays nullopt and so differs
  // from provenance that is present but empty.
  return {observed.text, provenance ? std::optional<std::string>(provenance->bytes) : std::nullopt};
}

VelmoraError build_accelerator_dry_run_changed_error() {
  return VelmoraError::message("Build Accelerator state changed while preparing the read-only dry run; retry the request");
}

namespace {

// The change itself, under the caller's operation lease of the same project.
Result<BuildAcceleratorReport> set_under_lease(const BuildAcceleratorUpdateRequest& request,
                                               const BuildAcceleratorOperationLease& lease,
                                               const BuildAcceleratorServices& services) {
  // A dry run must have branched off earlier, since the caller here already holds the real lease.
  if (request.dry_run) {
    return VelmoraError::message("Build Accelerator dry-run must not retain or create the real operation lock");
  }
  const BuildAcceleratorContext context = TRY(resolve_context(request.project_root));
  // The lease was taken from a project root by the caller, while the context is resolved again
  // here. Comparing the ids ensures that the lease covers the very project about to be changed.
  if (context.project_id != lease.project_root_id()) {
    return VelmoraError::message("Build Accelerator operation lease belongs to another canonical project");
  }
  const BuildAcceleratorSelection selection =
      TRY(validate_build_accelerator_selection(context.project_root, request.application_name, request.ide_app_path));
  const HeadlessJpsStatus status = headless_jps::inspect_headless_jps_selection(
      context.project_root, selection.application_name, selection.app_path, *services.launch_model);
  const bool active = active_phase(status.phase);
  // Switching off gives up the compiler-preload lease an active broker relies on, so the broker
  // has to stop first. Switching on with an active broker is allowed and handled below.
  if (active && !request.enabled) {
    return VelmoraError::message(
        "Build Accelerator broker must be stopped and settled before disabling its compiler-preload lease");
  }
  // Past this check the phase is either active, with a request to switch on, or it is Unavailable
  // or Cold.
  if (status.phase == HeadlessJpsPhase::Stopping || status.phase == HeadlessJpsPhase::Failed) {
    return VelmoraError::message(
        "Build Accelerator lifecycle is recovering; refusing to mutate compiler-preload ownership until broker "
        "settlement is proved");
  }
  bool changed = false;
  {
    // The inner scope ends this lock's life before projected_inspection acquires the one of the
    // same name.
    const BuildAcceleratorLock lock = TRY(BuildAcceleratorLock::acquire_named(context, "lock"));
    TRY(ensure_studio_closed(context.project_root, services.studio_scan));
    // With a broker already active, nothing is configured; the state is only inspected and
    // `changed` taken from that report.
    if (active) {
      changed = TRY(inspect_from_context(context, true, false)).changed;
    } else if (request.enabled) {
      changed = TRY(configure_lazy_build_accelerator(context)).changed;
    } else {
      changed = TRY(disable_build_accelerator(context)).changed;
    }
  }
  // Uses the status observed before the change, so a broker that moved on meanwhile shows up only
  // in a later inspection.
  return projected_inspection(context, selection, status, request.enabled, changed);
}

}  // namespace

Result<BuildAcceleratorReport> set_build_accelerator(const BuildAcceleratorUpdateRequest& request,
                                                     const BuildAcceleratorServices& services) {
  // Must come before the lease, which a dry run may not acquire.
  if (request.dry_run) return dry_run(request, services);
  const auto lease = TRY(acquire_build_accelerator_operation_lease(request.project_root));
  // An empty lease is not an error of the acquisition itself: it means that the wait was cut
  // short, and nothing has been changed.
  if (!lease) return VelmoraError::message("Build Accelerator operation was interrupted while it waited for its lease");
  return set_under_lease(request, *lease, services);
}


Result<BuildAcceleratorReport> inspect_build_accelerator(const BuildAcceleratorInspectRequest& request,
                                                         const BuildAcceleratorServices& services) {
  // The launch's resolution reads several inputs more than once; an unchanged one only once.
  const headless_jps::stable_file_memo::Scope memo;
  return inspect_twice_when_unhealthy(request, [&](const fs::path& root, const BuildAcceleratorSelection& selection) {
    return headless_jps::inspect_headless_jps_selection(root, selection.application_name, selection.app_path,
                                                        *services.launch_model);
  });
}

// Same two-pass flow as inspect_build_accelerator, but the caller's observer supplies the status
// and no memo scope is opened.
Result<BuildAcceleratorReport> inspect_build_accelerator_with_inspector(const BuildAcceleratorInspectRequest& request,
                                                                        headless_jps::SelectionObserver& observer) {
  return inspect_twice_when_unhealthy(request, [&](const fs::path& root, const BuildAcceleratorSelection& selection) {
    return observer.inspect(root, selection.application_name, selection.app_path);
  });
}

Status run_set_build_accelerator(const BuildAcceleratorUpdateRequest& request, const BuildAcceleratorServices& services,
                                 const std::function<Status(const BuildAcceleratorReport&)>& print) {
  // Catches a bad selection before the broker is stopped for it. Switching on stops nothing, and a
  // dry run validates for itself.
  if (!request.enabled && !request.dry_run) {
    TRY(validate_build_accelerator_selection_plan(request.project_root, request.application_name,
                                                  request.ide_app_path));
  }
  if (request.dry_run) return print(TRY(set_build_accelerator(request, services)));
  const auto lease = TRY(acquire_build_accelerator_operation_lease(request.project_root));
  if (!lease) return VelmoraError::message("Build Accelerator operation was interrupted while it waited for its lease");
  // Declared after the operation lease, so it is released first. It stays empty when switching on.
  std::optional<headless_jps::HeadlessJpsExclusionLease> exclusion;
  if (!request.enabled) {
    // A returned value is the failure text. Only after a settled stop is the exclusion lease
    // taken; set_under_lease then inspects the phase anew and still refuses if the broker is
    // active or recovering.
    if (auto failure = headless_jps::stop_headless_jps_and_require_settled(request.project_root, services.stop_context)) {
      return VelmoraError::message(*failure);
    }
    exclusion = TRY(headless_jps::acquire_headless_jps_exclusion_lease(request.project_root));
  }
  // Both leases are held until the report is out.
  return print(TRY(set_under_lease(request, *lease, services)));
}

}  // namespace velmora::build_accelerator
