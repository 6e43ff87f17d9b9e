/*
 * Turns a project, Application and IDE into a status by resolving a launch and having the launch
 * model inspect it. Resolution first tries a frozen capability and falls back to a fresh one when
 * that cannot be reused. The one-shot function gets its capability from a running broker, while
 * the observer carries its own launch from one call to the next and gives it up when the selection
 * changes.
 */
#include "jps_client/selection_inspection.hpp"

#include <malloc.h>

#include <utility>

#include "build_accelerator/watch_stop.hpp"
#include "jps_state/broker_paths.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;

namespace {

// The canonical root when it has one, else the root as the caller passed it.
fs::path result_root(const fs::path& project_root) {
  auto root = canonical_directory(project_root, "headless JPS status project root");
  return root ? std::move(*root) : project_root;
}

HeadlessJpsStatus unavailable(const fs::path& project_root, const VelmoraError& error) {
  return HeadlessJpsStatus::unavailable(result_root(project_root), error.text());
}

// A fresh resolution leaves probe buffers behind; give the free pages back to the system.
void relieve_allocator() { ::malloc_trim(0); }

}  // namespace

HeadlessJpsStatus inspect_headless_jps_selection(const fs::path& project_root, std::string_view application,
                                                 const fs::path& ide, LaunchModel& launch_model) {
  const std::string name(text::trim(application));
  if (auto valid = launch_model.validate_inspection_application(project_root, name); !valid) {
    return unavailable(project_root, valid.error());
  }
  // A running broker of this selection already froze its capability: proving that capability's
  // inputs unchanged costs file reads, where resolving afresh starts the probe's JVM.
  std::optional<LaunchStatusInputs> launch;
  if (auto frozen = launch_model.frozen_launch_of_running_broker(project_root, name)) {
    // A failed reuse is not reported: it leaves `launch` empty, and the fresh resolution below
    // decides.
    if (auto reused = launch_model.discover_build_main_launch_with_frozen_capability(project_root, ide, name, frozen)) {
      launch = std::move(*reused);
    }
  }
  if (!launch) {
    auto fresh = launch_model.discover_build_main_launch_with_frozen_capability(project_root, ide, name, std::nullopt);
    if (!fresh) return unavailable(project_root, fresh.error());
    launch = std::move(*fresh);
  }
  auto status = launch_model.inspect_selection_for_launch(*launch, name);
  if (!status) return unavailable(project_root, status.error());
  return std::move(*status);
}

// The flag is held by reference, so one passed in must outlive the observer. Null selects the
// process's own stop request.
SelectionObserver::SelectionObserver(LaunchModel& launch_model, const std::atomic<bool>* stop)
    : launch_model_(launch_model), stop_(stop ? *stop : build_accelerator::watch::STOP_REQUESTED) {}

HeadlessJpsStatus SelectionObserver::inspect(const fs::path& project_root, std::string_view application,
                                             const fs::path& ide) {
  const std::string name(text::trim(application));
  if (auto valid = launch_model_.validate_inspection_application(project_root, name); !valid) {
    launch_.reset();
    return unavailable(project_root, valid.error());
  }
  // A launch belongs to one selection, so a change in any of the three parts drops it. The names
  // compared are trimmed, so extra spaces around the same Application do not count as a change.
  if (!selection_ || selection_->project_root != project_root || selection_->ide != ide ||
      selection_->application != name) {
    launch_.reset();
    selection_ = Selection{project_root, name, ide};
  }
  // Moved out, so that `launch_` stays empty on each path that fails or is cancelled; only
  // `inspect_launch` puts one back.
  std::optional<LaunchStatusInputs> taken = std::exchange(launch_, std::nullopt);

  std::optional<LaunchStatusInputs> launch;
  if (taken && !stop_.load(std::memory_order_acquire)) {
    if (auto reused = launch_model_.discover_build_main_launch_with_frozen_capability(project_root, ide, name, taken)) {
      launch = std::move(*reused);
    }
    // Lets go of the old launch before a fresh one is resolved, so the observer does not hold
    // both.
    taken.reset();
  }
  if (launch) return inspect_launch(project_root, std::move(*launch), name);
  // Cancelled, or resolved from scratch: either way the memory goes back once this is done.
  struct Relief {
    ~Relief() { relieve_allocator(); }
  } relief;
  // Asked again because the stop may have come while the reuse was being tried.
  if (stop_.load(std::memory_order_acquire)) {
    return HeadlessJpsStatus::unavailable(result_root(project_root), "Build Accelerator observation cancelled");
  }
  auto fresh = launch_model_.discover_build_main_launch_with_frozen_capability(project_root, ide, name, std::nullopt);
  if (!fresh) return unavailable(project_root, fresh.error());
  return inspect_launch(project_root, std::move(*fresh), name);
}

HeadlessJpsStatus SelectionObserver::inspect_launch(const fs::path& project_root, LaunchStatusInputs launch,
                                                    const std::string& application) {
  auto status = launch_model_.inspect_selection_for_launch(launch, application);
  // Kept even when the inspection failed: the launch itself resolved, and the next call can try to
  // reuse it. The move has to come after the inspection, which still reads it.
  launch_ = std::move(launch);
  if (!status) return unavailable(project_root, status.error());
  return std::move(*status);
}

}  // namespace velmora::headless_jps
