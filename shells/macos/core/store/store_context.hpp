#pragma once
// What the store shares with each of its controllers: the main actor and the host's facts, the
// engine those facts locate, the one change publisher every published property announces through,
// the status line with its output and alert, and the store's lifetime. A controller's tasks hold
// the controller weakly through the store's lifetime, so a task never keeps a store alive that the
// app has let go of, and never outlives the controller it reaches.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_bundle.hpp"
#include "platform/user_defaults.hpp"
#include "runner/engine_command.hpp"
#include "runner/engine_command_runner.hpp"
#include "store/confirmations.hpp"
#include "store/published.hpp"
#include "support/actor_task.hpp"

namespace velmora::mac {

// Where the engine is found: the facts the locator reads.
struct StoreEngineLocation {
  std::map<std::string, std::string> environment;
  AppBundle bundle;
  std::string currentDirectory;
};

class StoreController;

class StoreContext {
 public:
  StoreContext(MainActor& actor, UserDefaults& userDefaults, ChangePublisher& changes,
               std::function<double()> wallClock, StoreEngineLocation location,
               std::shared_ptr<EngineCommandRunner> runner, Published<std::string>& statusText,
               Published<std::string>& output, Published<std::optional<ServerActionSafetyAlert>>& alert);
  StoreContext(const StoreContext&) = delete;
  StoreContext& operator=(const StoreContext&) = delete;

  MainActor& actor() const { return actor_; }
  UserDefaults& userDefaults() const { return userDefaults_; }
  ChangePublisher& changes() const { return changes_; }
  // Seconds since 1970 on the host's wall clock.
  double now() const { return wallClock_(); }
  const StoreEngineLocation& engineLocation() const { return *location_; }

  // ---- The engine -------------------------------------------------------------------------------
  // The engine executable as the locator finds it now.
  std::expected<std::string, EngineCommandError> locateEngine() const;
  // A run of the store's usual shape: cancellation or the time-out wins a cooperative ending, both
  // streams captured up to 256 KiB, 30 s of settlement. The executable is filled in by `runEngine`.
  static EngineCommandRunRequest engineRunRequest(std::vector<std::string> arguments, double timeoutSeconds);
  // One run of `request` with the engine located as it starts; a cancellation error when the task
  // is cancelled by the time it ends.
  Async<EngineResult<EngineCommandResult>> runEngine(TaskHandle task, EngineCommandRunRequest request) const;
  // Starts the engine with the arguments and leaves it running on its own.
  std::expected<void, std::string> launchDetachedEngine(const std::vector<std::string>& arguments) const;
  // The runner every store run shares, for a run that locates the engine once for several steps.
  const std::shared_ptr<EngineCommandRunner>& engineRunner() const { return runner_; }

  // ---- The status line --------------------------------------------------------------------------
  Published<std::string>& statusText;
  Published<std::string>& output;
  Published<std::optional<ServerActionSafetyAlert>>& serverActionSafetyAlert;
  // The status line says `title`, and an alert says why.
  void refuse(const std::string& title, const std::string& message) const;
  // The status line, the alert's bounded output and the alert.
  void presentFailure(ServerActionSafetyAlert alert, const std::string& status) const;
  // Appends within the output's 262,144-byte budget (head and newest tail kept).
  void appendOutput(std::string_view text) const;

  // ---- The store's hook observer (tests record the order in which hooks run) ---------------------
  void setHookObserver(const std::function<void(std::string_view)>* observer) { hookObserver_ = observer; }
  void noteHook(std::string_view name) const {
    if (hookObserver_ && *hookObserver_) (*hookObserver_)(name);
  }

  // ---- The controllers --------------------------------------------------------------------------
  // Every controller built on this context, in the order they were built (each enrolls itself).
  const std::vector<StoreController*>& controllers() const { return controllers_; }
  void enroll(StoreController& controller) { controllers_.push_back(&controller); }

  // ---- Lifetime ---------------------------------------------------------------------------------
  // Set once, when the store is first shared.
  void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  // A weak reference to a part of the store that lives exactly as long as the store.
  template <class T>
  std::weak_ptr<T> weakRef(T* part) const {
    return std::shared_ptr<T>(owner_.lock(), part);
  }

 private:
  MainActor& actor_;
  UserDefaults& userDefaults_;
  ChangePublisher& changes_;
  std::function<double()> wallClock_;
  std::shared_ptr<const StoreEngineLocation> location_;
  std::shared_ptr<EngineCommandRunner> runner_;
  std::weak_ptr<void> owner_;
  const std::function<void(std::string_view)>* hookObserver_ = nullptr;
  std::vector<StoreController*> controllers_;
};

// The base of every controller: the context, and the tasks the controller starts, which it can
// cancel together.
class StoreController {
 public:
  StoreController(const StoreController&) = delete;
  StoreController& operator=(const StoreController&) = delete;
  // Every task the controller started that has not ended.
  std::vector<TaskHandle> unfinishedTasks() { return tasks_.unfinished(); }
  void cancelAllTasks() { tasks_.cancelAll(); }

 protected:
  explicit StoreController(StoreContext& context) : context_(context), tasks_(context.actor()) {
    context.enroll(*this);
  }
  ~StoreController() = default;
  template <class Self>
  std::weak_ptr<Self> weakSelf(Self* self) const {
    return context_.weakRef(self);
  }
  // One engine run for a task of the controller (`StoreContext::runEngine`); a cancellation error
  // when the store is gone by the time it starts.
  static Async<EngineResult<EngineCommandResult>> runEngine(std::weak_ptr<StoreController> weak, TaskHandle task,
                                                            EngineCommandRunRequest request);

  StoreContext& context_;
  TaskGroup tasks_;
};

}  // namespace velmora::mac
