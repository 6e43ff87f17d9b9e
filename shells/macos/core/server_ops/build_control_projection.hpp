#pragma once
// Around the launch of a Build the app owns: the cancellable fence that holds the launch until the
// Build's stop control has been projected to the user's other devices, and whether a Build that
// ended with an error was cancelled or failed.

#include <memory>
#include <optional>

#include "engine_client/build_execution_events.hpp"
#include "runner/engine_command.hpp"
#include "server_ops/build_launch_gate.hpp"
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

enum class IDEProjectBuildTerminalOutcome { cancelled, failed };

namespace IDEProjectBuildTerminalOutcomes {
IDEProjectBuildTerminalOutcome classify(const EngineCallError& error, bool taskWasCancelled,
                                        std::optional<AppOwnedBuildExecutionPhase> observedTerminalPhase);
}  // namespace IDEProjectBuildTerminalOutcomes

}  // namespace velmora::mac
