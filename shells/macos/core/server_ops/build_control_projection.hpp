#pragma once
// Around the launch of a Build the app owns: the confirmation of its stop control on each remote
// surface, the cancellable fence that holds the launch until that projection settled, and whether
// a Build that ended with an error was cancelled or failed.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine_client/build_execution_events.hpp"
#include "runner/engine_command.hpp"
#include "server_ops/build_launch_gate.hpp"
#include "server_ops/build_projection_fence.hpp"
#include "support/actor_task.hpp"

namespace velmora::mac {

// Used on the main actor by the command record that launches the Build.
class AppOwnedBuildControlProjectionFenceHandle {
 public:
  explicit AppOwnedBuildControlProjectionFenceHandle(std::shared_ptr<AppOwnedBuildExecutionLaunchGate> launchGate)
      : launchGate_(std::move(launchGate)) {}
  const std::shared_ptr<AppOwnedBuildExecutionLaunchGate>& launchGate() const { return launchGate_; }
  bool isPending() const { return isPending_; }
  // The projection has settled (the gate was resolved by its task).
  void settle() {
    isPending_ = false;
    task_.reset();
  }
  void setTask(TaskHandle task) { task_ = std::move(task); }
  // Acts once, while pending: the launch does not proceed.
  void cancel();

 private:
  std::shared_ptr<AppOwnedBuildExecutionLaunchGate> launchGate_;
  bool isPending_ = true;
  TaskHandle task_;
};

// The confirmation of a Build's stop control on each remote surface: at most one publication per
// surface at a time (later callers join it), and a definite answer remembered. Main actor only.
class AppOwnedBuildControlProjectionConfirmationState {
 public:
  enum class Adapter { accountDevice, telegram };
  using Result = AppOwnedBuildControlProjectionPublicationResult;
  // One publication, run in a task of its own (the task is given).
  using Operation = std::function<Async<Result>(TaskHandle)>;

  explicit AppOwnedBuildControlProjectionConfirmationState(MainActor& actor) : actor_(actor) {}
  ~AppOwnedBuildControlProjectionConfirmationState();
  AppOwnedBuildControlProjectionConfirmationState(const AppOwnedBuildControlProjectionConfirmationState&) = delete;
  AppOwnedBuildControlProjectionConfirmationState& operator=(const AppOwnedBuildControlProjectionConfirmationState&) =
      delete;

  Async<Result> resolve(Adapter adapter, Operation operation);
  // Cancels the running publications; what they return is settled by nobody.
  void cancelInFlight();
  std::optional<Result> settledResult(Adapter adapter) const;
  bool isInFlight(Adapter adapter) const { return inFlight_.contains(adapter); }

 private:
  struct InFlight {
    std::string id;
    TaskHandle task;
    std::shared_ptr<std::optional<Result>> result;
  };
  static Async<void> publicationBody(TaskHandle task, Operation operation, std::shared_ptr<std::optional<Result>> out);
  MainActor& actor_;
  std::map<Adapter, Result> settled_;
  std::map<Adapter, InFlight> inFlight_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

enum class IDEProjectBuildTerminalOutcome { cancelled, failed };

namespace IDEProjectBuildTerminalOutcomes {
IDEProjectBuildTerminalOutcome classify(const EngineCallError& error, bool taskWasCancelled,
                                        std::optional<AppOwnedBuildExecutionPhase> observedTerminalPhase);
}  // namespace IDEProjectBuildTerminalOutcomes

}  // namespace velmora::mac
