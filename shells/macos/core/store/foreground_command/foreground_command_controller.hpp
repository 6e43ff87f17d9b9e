#pragma once
// The app's one foreground command: the busy flag every concern's guards read, the task that holds
// it (a generic engine run here, or the Build, Fast Server Mode, maintenance or delete run of
// another concern), and the generic runs themselves: a single command or an ordered sequence, with
// the status line, the retained output and the failure alert; and a program started and left to
// itself.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/store_context.hpp"

namespace velmora::mac {

class ForegroundCommandController final : public StoreController {
 public:
  // What the foreground command tells the store's other concerns.
  class Neighbours {
   public:
    // The busy flag changed.
    virtual void foregroundRunningChanged() = 0;
    // A run that owns a server start's readiness holds its key for the run's length.
    virtual void holdStartupReadinessOwnerKey(const std::string& key) = 0;
    virtual void releaseStartupReadinessOwnerKey(const std::string& key) = 0;
    // The project deletion that runs now, and cancelling it.
    virtual std::optional<std::string> currentProjectDeleteKey() const = 0;
    virtual void cancelProjectDelete(const std::string& deleteKey) = 0;

   protected:
    ~Neighbours() = default;
  };

  ForegroundCommandController(StoreContext& context, Neighbours& neighbours);

  // ---- The busy flag and the task holding it ----------------------------------------------------
  bool isRunning() const { return isRunning_(); }
  // Announced on every set; the neighbours hear of a change only.
  void setIsRunning(bool value);
  const TaskHandle& currentTask() const { return currentTask_; }
  bool hasCurrentTask() const { return currentTask_ != nullptr; }
  void setCurrentTask(TaskHandle task) { currentTask_ = std::move(task); }
  // Cooperative: the foreground command ends at its next cancellation check.
  void cancelCurrentTask() {
    if (currentTask_) currentTask_->cancel();
  }
  // "Cancel Running Command": the current deletion first, else the foreground command.
  void cancelRunningCommand();

  // ---- Generic engine runs ----------------------------------------------------------------------
  // One generic engine run at a time: false (and nothing started) while one runs. The owner key is
  // held for the run's length.
  bool runArguments(std::vector<std::string> arguments, double timeoutSeconds,
                    std::optional<std::string> startupReadinessOwnerKey = std::nullopt,
                    std::function<void(const EngineCallError&)> onFailure = {},
                    std::function<void(bool)> onCompletion = {});
  // The commands in order, each with the time-out; the first failure ends the sequence.
  void runArgumentSequence(std::vector<std::vector<std::string>> commands, std::string title, double timeoutSeconds,
                           std::function<void(int, int)> onProgress = {}, std::function<void(bool)> onCompletion = {});
  // Starts the engine with the arguments and leaves it running on its own (not a foreground run).
  std::expected<void, std::string> launchDetachedEngineProcess(const std::vector<std::string>& arguments) const {
    return context_.launchDetachedEngine(arguments);
  }

 private:
  bool beginGenericEngineRun(const std::optional<std::string>& startupReadinessOwnerKey);
  void endGenericEngineRun(const TaskHandle& task);
  static Async<void> runArgumentsBody(std::weak_ptr<ForegroundCommandController> weak, TaskHandle task,
                                      std::vector<std::string> arguments, double timeoutSeconds,
                                      std::optional<std::string> startupReadinessOwnerKey,
                                      std::function<void(const EngineCallError&)> onFailure,
                                      std::function<void(bool)> onCompletion);
  static Async<void> runArgumentSequenceBody(std::weak_ptr<ForegroundCommandController> weak, TaskHandle task,
                                             std::vector<std::vector<std::string>> commands, std::string title,
                                             double timeoutSeconds, std::function<void(int, int)> onProgress,
                                             std::function<void(bool)> onCompletion);

  Neighbours& neighbours_;
  Published<bool> isRunning_{context_.changes(), false};
  TaskHandle currentTask_;
};

}  // namespace velmora::mac
