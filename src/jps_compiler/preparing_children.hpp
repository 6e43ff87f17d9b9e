#pragma once
// The controller and BuildMain while a preparation starts them: which children exist and which
// identities are bound, their mirror in the durable fence and in the preload identity cell that
// Status reads, the READY handshake, and the guarantee that a failed or abandoned preparation
// leaves no unsettled child behind. A successful preparation hands both children over.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/result.hpp"
#include "jps_state/broker_fence.hpp"
#include "jps_launch/build_scope.hpp"
#include "jps_state/fence_handle.hpp"
#include "jps_records/status_records.hpp"
#include "jps_records/tail_capture.hpp"
#include "jps_launch/validated_launch.hpp"
#include "platform/spawn.hpp"
#include "rt/deadline.hpp"
#include "rt/synchronized.hpp"

namespace velmora::headless_jps {

// What Status shows while a preload runs.
using PreloadIdentityCell = rt::Synchronized<std::optional<HeadlessJpsIdentity>>;

// The identity of a preloading or prepared compiler.
HeadlessJpsIdentity prepared_compiler_identity(const ValidatedBuildMainLaunch& launch, const ResolvedBuildScope& scope,
                                               std::string_view application, std::string_view session_id,
                                               std::uint32_t controller_pid, std::uint32_t builder_pid);

struct PreparingChildSettlement {
  std::optional<std::string> failure;
  bool settled = false;
};

// Settles a child at once with `bound` as force grace; a settled child's pipes close and the
// handle becomes absent. No child: settled.
PreparingChildSettlement settle_preparing_jps_child(std::optional<platform::SpawnedChild>& child,
                                                    const std::optional<DurableProcessIdentity>& identity,
                                                    bool is_builder, std::chrono::milliseconds bound);

// The fence records this Application and session, and exactly the given children (absent ones
// absent).
Status validate_preparing_child_session_fence_state(const DurableBrokerFence& fence, std::string_view application,
                                                    const std::optional<DurableProcessIdentity>& controller,
                                                    const std::optional<DurableProcessIdentity>& builder,
                                                    std::string_view session_id);

// One controller report line, as the controller's reader thread delivers them.
struct ControllerLine {
  std::string text;  // without its newline
};
struct ControllerLineFailure {
  std::string reason;
};
struct ControllerLineTimedOut {};
struct ControllerLinesClosed {};
using ControllerLineEvent =
    std::variant<ControllerLine, ControllerLineFailure, ControllerLineTimedOut, ControllerLinesClosed>;

class ControllerLineSource {
 public:
  virtual ~ControllerLineSource() = default;
  virtual ControllerLineEvent receive(std::chrono::milliseconds timeout) = 0;
};

// The builder's own preload, as its attestation channel reports it.
class BuilderPreloadProgress {
 public:
  virtual ~BuilderPreloadProgress() = default;
  virtual Status advance(rt::Deadline startup_deadline, const std::atomic<bool>& stop) = 0;
  virtual Result<bool> preload_settled() = 0;
};

class PreparingJpsBuildChildren {
 public:
  struct Children {
    DurableProcessIdentity controller_identity;
    DurableProcessIdentity builder_identity;
    platform::SpawnedChild controller;
    platform::SpawnedChild builder;
  };

  PreparingJpsBuildChildren(platform::SpawnedChild controller, const ValidatedBuildMainLaunch& launch,
                            std::string application, std::string session_id,
                            std::shared_ptr<DurableBrokerFenceHandle> fence, std::shared_ptr<PreloadIdentityCell> cell);
  PreparingJpsBuildChildren(const PreparingJpsBuildChildren&) = delete;
  PreparingJpsBuildChildren& operator=(const PreparingJpsBuildChildren&) = delete;
  // An unfinished set settles its children with 500 ms each; failures are discarded.
  ~PreparingJpsBuildChildren();

  void bind_controller_identity(DurableProcessIdentity identity) { controller_identity_ = std::move(identity); }
  void bind_builder_identity(DurableProcessIdentity identity) { builder_identity_ = std::move(identity); }
  // A previous builder's remaining pipe ends are closed first.
  void install_builder(platform::SpawnedChild builder);
  // The tails a failure text renders; the same captures the prepared compiler keeps.
  void attach_controller_stderr(TailCapture tail) { controller_stderr_ = std::move(tail); }
  void attach_builder_tails(TailCapture stdout_tail, TailCapture stderr_tail) {
    builder_stdout_ = std::move(stdout_tail);
    builder_stderr_ = std::move(stderr_tail);
  }
  std::optional<platform::SpawnedChild>& controller() noexcept { return controller_; }
  std::optional<platform::SpawnedChild>& builder() noexcept { return builder_; }
  const std::optional<platform::SpawnedChild>& controller() const noexcept { return controller_; }
  const std::optional<platform::SpawnedChild>& builder() const noexcept { return builder_; }

  Status publish_progress_identity(const ResolvedBuildScope& scope);
  // Without progress the builder's preload counts as settled.
  Status wait_until_ready(rt::Deadline startup_deadline, const std::atomic<bool>& stop, ControllerLineSource& lines,
                          BuilderPreloadProgress* progress);
  // Both identities bound and both children present.
  Children into_children();
  // Settles both children (15 s each), clears the fence's record of them once both are settled
  // and withdraws the published identity; the reason joined with every failure, rendered with
  // the tails attached so far.
  std::string finish_failure(std::string_view reason);
  Status clear_recorded_children();
  Status clear_published_progress_identity();

 private:
  std::optional<HeadlessJpsIdentity> published_identity_;
  std::optional<DurableProcessIdentity> controller_identity_;
  std::optional<DurableProcessIdentity> builder_identity_;
  std::optional<platform::SpawnedChild> controller_;
  std::optional<platform::SpawnedChild> builder_;
  std::optional<TailCapture> controller_stderr_;
  std::optional<TailCapture> builder_stdout_;
  std::optional<TailCapture> builder_stderr_;
  const ValidatedBuildMainLaunch& launch_;
  std::string application_;
  std::string session_id_;
  std::shared_ptr<DurableBrokerFenceHandle> fence_;
  std::shared_ptr<PreloadIdentityCell> cell_;
  bool finished_ = false;
};

}  // namespace velmora::headless_jps
