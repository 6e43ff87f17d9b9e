/*
 * Guards a controller and BuildMain pair from launch until both are handed over or settled.
 * Identities are bound first, then copied to a shared cell, and the handshake loop waits for the
 * controller's READY line and for any builder progress to settle. After that, one of two exits
 * applies: into_children gives both processes to the caller, or finish_failure settles them and
 * renders the reason. The destructor covers the case where neither completed, and the finished_
 * flag keeps it from repeating their work. The fence's record of the children is cleared only once
 * both are settled.
 */
#include "jps_compiler/preparing_children.hpp"

#include <fmt/format.h>

#include "jps_records/build_transcript.hpp"
#include "jps_compiler/child_settlement.hpp"
#include "jps_records/controller_failure.hpp"
#include "jps_launch/launch_status.hpp"
#include "jps_state/owned_child_settlement.hpp"
#include "jps_state/path_ownership.hpp"

namespace velmora::headless_jps {
namespace {

// Compared with the whole line, so extra text after READY makes the line unexpected.
constexpr std::string_view kReadyLine = "VLJPS\tREADY";
constexpr std::string_view kFailurePrefix = "VLJPS\tFAILURE\t";
// Also sets how often a quiet wait comes back to look at the stop flag, the deadline and the
// children.
constexpr std::chrono::milliseconds kReadyLineWait(200);
// The children are settled one after the other, so these bounds add up: up to 15 s each on the
// failure path, 500 ms each in the destructor.
constexpr std::chrono::milliseconds kFailureSettlementBound = std::chrono::seconds(15);
constexpr std::chrono::milliseconds kDropSettlementBound(500);

VelmoraError preparing_failure(std::string text) { return VelmoraError::message(std::move(text)); }

// "JPS controller exited during preload (exit status: 1)" for an ended child.
Status require_running(const std::optional<platform::SpawnedChild>& child, std::string_view label) {
  // An absent child passes, since the builder may not be installed yet.
  if (!child) return ok();
  // The child is only inspected here; ending it stays with the settlement calls, which still need
  // the handle.
  const auto exited = exited_without_reaping(*child);
  if (!exited) return preparing_failure(fmt::format("cannot inspect {}: {}", label, exited.error()));
  if (*exited) {
    return preparing_failure(fmt::format("{} exited during preload ({})", label, wait_status_display(**exited)));
  }
  return ok();
}

// The first failure stands alone and later ones are joined to it in call order; an absent failure
// changes nothing.
void append(std::optional<std::string>& collected, const std::optional<std::string>& failure) {
  if (!failure) return;
  collected = collected ? combine_reason(*collected, *failure) : *failure;
}

}  // namespace

// Starts from the launch's own identity, then sets the fields that belong to this request, session
// and process pair.
HeadlessJpsIdentity prepared_compiler_identity(const ValidatedBuildMainLaunch& launch, const ResolvedBuildScope& scope,
                                               std::string_view application, std::string_view session_id,
                                               std::uint32_t controller_pid, std::uint32_t builder_pid) {
  HeadlessJpsIdentity identity = launch_identity(launch);
  identity.request_kind = scope.request_kind;
  identity.scope_parameter_fingerprint = scope.scope_parameter_fingerprint;
  identity.request_fingerprint = scope.request_fingerprint;
  identity.application_name = std::string(application);
  identity.session_id = std::string(session_id);
  identity.controller_pid = controller_pid;
  identity.builder_pid = builder_pid;
  return identity;
}

PreparingChildSettlement settle_preparing_jps_child(std::optional<platform::SpawnedChild>& child,
                                                    const std::optional<DurableProcessIdentity>& identity,
                                                    bool is_builder, std::chrono::milliseconds bound) {
  if (!child) return {std::nullopt, true};
  // The first deadline is already due when passed, so `bound` is the only waiting time granted.
  const auto outcome = settle_exact_owned_child(*child, identity, is_builder ? "BuildMain" : "JPS controller",
                                                rt::Deadline::at(rt::Clock::now()), bound);
  // The handle is kept when settlement fails, so a later call can try again.
  if (const auto* unsettled = std::get_if<OwnedChildUnsettled>(&outcome)) return {unsettled->reason, false};
  child.reset();  // its pipe ends close with it
  return {std::nullopt, true};
}

Status validate_preparing_child_session_fence_state(const DurableBrokerFence& fence, std::string_view application,
                                                    const std::optional<DurableProcessIdentity>& controller,
                                                    const std::optional<DurableProcessIdentity>& builder,
                                                    std::string_view session_id) {
  // Optionals are compared whole: if no builder is bound but the fence records one, the check
  // fails. A fence whose session was already cleared fails too.
  if (fence.application_name != application || fence.controller != controller || fence.builder != builder ||
      fence.session_id != session_id) {
    return preparing_failure(
        "durable broker fence no longer records the exact preparing JPS controller, BuildMain, Application, and "
        "session identities");
  }
  return ok();
}

// The controller must exist already, while the builder and both identities come later. `launch` is
// held by reference and must outlive this object.
PreparingJpsBuildChildren::PreparingJpsBuildChildren(platform::SpawnedChild controller,
                                                     const ValidatedBuildMainLaunch& launch, std::string application,
                                                     std::string session_id,
                                                     std::shared_ptr<DurableBrokerFenceHandle> fence,
                                                     std::shared_ptr<PreloadIdentityCell> cell)
    : controller_(std::move(controller)),
      launch_(launch),
      application_(std::move(application)),
      session_id_(std::move(session_id)),
      fence_(std::move(fence)),
      cell_(std::move(cell)) {}

PreparingJpsBuildChildren::~PreparingJpsBuildChildren() {
  if (finished_) return;
  // Both results are taken before they are combined, so the builder is settled even if the
  // controller could not be.
  const bool controller_settled =
      settle_preparing_jps_child(controller_, controller_identity_, false, kDropSettlementBound).settled;
  const bool builder_settled =
      settle_preparing_jps_child(builder_, builder_identity_, true, kDropSettlementBound).settled;
  if (controller_settled && builder_settled) (void)clear_recorded_children();
  (void)clear_published_progress_identity();
}

// Replaces only the process handle. The identity used for publishing and settlement is bound
// separately through bind_builder_identity.
void PreparingJpsBuildChildren::install_builder(platform::SpawnedChild builder) {
  if (builder_) {
    builder_->stdin_pipe = platform::UniqueFd();
    builder_->stdout_pipe = platform::UniqueFd();
    builder_->stderr_pipe = platform::UniqueFd();
  }
  builder_ = std::move(builder);
}

Status PreparingJpsBuildChildren::publish_progress_identity(const ResolvedBuildScope& scope) {
  if (!controller_identity_) return preparing_failure("preparing JPS controller identity is unavailable before READY");
  if (!builder_identity_) return preparing_failure("preparing BuildMain identity is unavailable before READY");
  HeadlessJpsIdentity identity = prepared_compiler_identity(launch_, scope, application_, session_id_,
                                                            controller_identity_->pid, builder_identity_->pid);
  if (!cell_->with([&](std::optional<HeadlessJpsIdentity>& slot) { slot = identity; })) {
    return preparing_failure("JPS preload progress identity lock is poisoned");
  }
  // Remembered only after the cell was written, so cleanup has nothing to withdraw if publishing
  // failed.
  published_identity_ = std::move(identity);
  return ok();
}

Status PreparingJpsBuildChildren::clear_published_progress_identity() {
  // Taking the value out first makes a second call a no-op.
  std::optional<HeadlessJpsIdentity> published = std::exchange(published_identity_, std::nullopt);
  if (!published) return ok();
  const auto cleared = cell_->with([&](std::optional<HeadlessJpsIdentity>& slot) {
    // Another identity may have replaced ours in the shared cell; only our own is removed.
    if (slot && *slot == *published) slot.reset();
  });
  if (!cleared) return preparing_failure("JPS preload progress identity lock is poisoned during cleanup");
  return ok();
}

Status PreparingJpsBuildChildren::clear_recorded_children() {
  return fence_->update([&](DurableBrokerFence& fence) -> Status {
    // Both checks run before any field changes, so a fence of another generation or with other
    // children is left as it was.
    TRY(validate_durable_fence_generation(fence, launch_));
    TRY(validate_preparing_child_session_fence_state(fence, application_, controller_identity_, builder_identity_,
                                                     session_id_));
    fence.phase = DurableBrokerPhase::Stopping;
    fence.controller.reset();
    fence.builder.reset();
    fence.session_id.reset();
    return refresh_durable_fence_ownership(fence);
  });
}

Status PreparingJpsBuildChildren::wait_until_ready(rt::Deadline startup_deadline, const std::atomic<bool>& stop,
                                                   ControllerLineSource& lines, BuilderPreloadProgress* progress) {
  const auto stopped = [&] { return stop.load(std::memory_order_acquire); };
  if (stopped()) return preparing_failure("standalone JPS preload was stopped");
  bool ready = false;
  while (true) {
    // Checked before readiness: if READY arrives but the deadline has passed by the next turn, the
    // result is still a timeout.
    if (startup_deadline.passed()) return preparing_failure("BuildMain preload timed out");
    bool settled = true;
    if (progress) {
      // Progress is driven on every turn, even after READY, because the builder may settle later
      // than the controller.
      TRY(progress->advance(startup_deadline, stop));
      settled = TRY(progress->preload_settled());
    }
    if (ready && settled) return ok();
    ControllerLineEvent event = lines.receive(kReadyLineWait);
    if (std::holds_alternative<ControllerLinesClosed>(event)) {
      return preparing_failure("JPS controller disconnected during preload");
    }
    if (std::holds_alternative<ControllerLineTimedOut>(event)) {
      // Exits are looked for only when no line came, so a delivered failure line is reported with
      // its own text instead of a bare exit status.
      TRY(require_running(controller_, "JPS controller"));
      TRY(require_running(builder_, "BuildMain"));
    } else if (auto* failure = std::get_if<ControllerLineFailure>(&event)) {
      return preparing_failure(std::move(failure->reason));
    } else {
      const std::string& line = std::get<ControllerLine>(event).text;
      // READY counts once; a second one falls through to the unexpected-line error.
      if (line == kReadyLine && !ready) {
        ready = true;
      } else if (line.size() >= kFailurePrefix.size() && line.starts_with(kFailurePrefix)) {
        const std::string decoded = decode_controller_failure(line);
        std::string builder_state = "still running";
        if (builder_) {
          // Adds the builder's exit status, if it has one, since its end may help explain the
          // controller's failure.
          const auto exited = exited_without_reaping(*builder_);
          if (!exited) return preparing_failure(fmt::format("cannot inspect BuildMain: {}", exited.error()));
          if (*exited) builder_state = wait_status_display(**exited);
        }
        return preparing_failure(fmt::format("{}; BuildMain preload state: {}", decoded, builder_state));
      } else {
        return preparing_failure(fmt::format("JPS controller emitted an unexpected preload line `{}`", line));
      }
    }
    if (stopped()) return preparing_failure("standalone JPS preload was stopped");
  }
}

PreparingJpsBuildChildren::Children PreparingJpsBuildChildren::into_children() {
  // From here the destructor leaves the children alone; they belong to the caller.
  finished_ = true;
  Children children{std::move(*controller_identity_), std::move(*builder_identity_), std::move(*controller_),
                    std::move(*builder_)};
  // Moving from an optional's value leaves it engaged, so the reset is what makes the accessors
  // report no child.
  controller_.reset();
  builder_.reset();
  return children;
}

std::string PreparingJpsBuildChildren::finish_failure(std::string_view reason) {
  std::optional<std::string> failures;
  const auto controller = settle_preparing_jps_child(controller_, controller_identity_, false, kFailureSettlementBound);
  append(failures, controller.failure);
  const auto builder = settle_preparing_jps_child(builder_, builder_identity_, true, kFailureSettlementBound);
  append(failures, builder.failure);
  const bool settled = controller.settled && builder.settled;
  // With a child unsettled, the fence keeps its record of both.
  if (settled) {
    if (Status cleared = clear_recorded_children(); !cleared) append(failures, cleared.error().text());
  }
  if (Status withdrawn = clear_published_progress_identity(); !withdrawn) append(failures, withdrawn.error().text());
  // If a child is left unsettled this stays false, and the destructor makes another, shorter
  // attempt.
  finished_ = settled;
  // The children are gone, so their streams end as soon as their readers drain them.
  if (settled) {
    const auto present = [](const std::optional<TailCapture>& tail) { return tail ? &*tail : nullptr; };
    await_ends({present(controller_stderr_), present(builder_stdout_), present(builder_stderr_)});
  }
  // The caller's reason comes first, followed by the cleanup failures; with none, it is used
  // unchanged.
  const std::string text = failures ? combine_reason(reason, *failures) : std::string(reason);
  return PreparationDiagnostics{controller_stderr_, builder_stdout_, builder_stderr_}.render_failure(text);
}

}  // namespace velmora::headless_jps
