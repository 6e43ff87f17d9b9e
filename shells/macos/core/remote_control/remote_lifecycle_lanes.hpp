#pragma once
// The concurrency pieces a remote lifecycle action runs on: the execution lane (each key at most
// once at a time), the post-terminal reconciliation lane (finished actions' follow-up work one
// after another, in submission order), the confirmation state that publishes each of the two
// projections of this Mac at most once per reconciliation, and the fence: the fixed order of steps
// after a terminal progress, so a sender never sees its terminal event before the published
// snapshots show the new state.
//
// Everything runs on the main actor, as tasks (support/actor_task.hpp); a lane's tasks hold it
// weakly, so a released lane leaves finishing tasks without effect.

#include <coroutine>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote_control/remote_lifecycle_progress.hpp"
#include "support/actor_task.hpp"
#include "support/main_coroutine.hpp"

namespace velmora::mac {

// What publishing one projection of this Mac came to.
enum class AppOwnedBuildControlProjectionPublicationResult { confirmed, unavailable, retryableFailure };

// Keys "telegram:" + action id and "account-device:" + action id; keys run concurrently.
class RemoteLifecycleExecutionLane {
 public:
  using Operation = std::function<Async<void>(TaskHandle)>;
  explicit RemoteLifecycleExecutionLane(MainActor& actor);

  // Starts `operation` as a task under the key; false, doing nothing, for an empty key or one that
  // still runs. The key is free again once the operation returns.
  bool submit(const std::string& actionID, Operation operation);
  bool isActive(const std::string& actionID) const;

 private:
  MainActor& actor_;
  std::shared_ptr<std::map<std::string, TaskHandle>> tasks_;
};

// The poll's wait for one action's admission: settled once (further calls do nothing); a wait
// returns at once when settled, else on the actor's turn after the settle.
class RemoteLifecyclePollAdmissionGate {
 public:
  explicit RemoteLifecyclePollAdmissionGate(MainActor& actor) : actor_(actor) {}
  RemoteLifecyclePollAdmissionGate(const RemoteLifecyclePollAdmissionGate&) = delete;
  RemoteLifecyclePollAdmissionGate& operator=(const RemoteLifecyclePollAdmissionGate&) = delete;

  bool isSettled() const { return settled_; }
  void settle();

  class WaitAwaiter {
   public:
    explicit WaitAwaiter(RemoteLifecyclePollAdmissionGate& gate) : gate_(gate) {}
    WaitAwaiter(const WaitAwaiter&) = delete;
    WaitAwaiter& operator=(const WaitAwaiter&) = delete;
    // A frame destroyed while it waits is never resumed.
    ~WaitAwaiter() { *alive_ = false; }
    bool await_ready() const noexcept { return gate_.settled_; }
    void await_suspend(std::coroutine_handle<> awaiting) { gate_.waiters_.push_back({awaiting, alive_}); }
    void await_resume() const noexcept {}

   private:
    RemoteLifecyclePollAdmissionGate& gate_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  };
  WaitAwaiter wait() { return WaitAwaiter(*this); }

 private:
  struct Waiter {
    std::coroutine_handle<> handle;
    std::shared_ptr<bool> alive;
  };
  MainActor& actor_;
  bool settled_ = false;
  std::vector<Waiter> waiters_;
};

class RemoteLifecyclePostTerminalReconciliationLane {
 public:
  using Operation = std::function<Async<void>(TaskHandle)>;
  explicit RemoteLifecyclePostTerminalReconciliationLane(MainActor& actor);
  // Cancels every retained reconciliation.
  ~RemoteLifecyclePostTerminalReconciliationLane();
  RemoteLifecyclePostTerminalReconciliationLane(const RemoteLifecyclePostTerminalReconciliationLane&) = delete;
  RemoteLifecyclePostTerminalReconciliationLane& operator=(const RemoteLifecyclePostTerminalReconciliationLane&) = delete;

  // Retains a reconciliation that starts once the one retained before it has ended (cancelled or
  // not); true when this call made it, false for an empty id or when one of that id is retained
  // already (this call joins it).
  bool submit(const std::string& actionID, Operation operation);
  // `submit`, then waits for the retained reconciliation (new or joined) to end.
  Async<bool> submitAndWait(const std::string& actionID, Operation operation);
  bool isActive(const std::string& actionID) const;
  // Forgets and cancels every retained reconciliation; one not yet started skips its operation.
  void cancelAll();

 private:
  struct Owner {
    std::string id;
    TaskHandle task;
  };
  struct Tables {
    std::map<std::string, Owner> owners;
    std::optional<Owner> serialTail;
  };
  std::pair<TaskHandle, bool> retain(const std::string& actionID, Operation operation);

  MainActor& actor_;
  std::shared_ptr<Tables> tables_;
};

enum class RemoteLifecyclePostTerminalProjectionAdapter { accountDevice, telegram };

// One reconciliation's publications: each adapter's publication runs at most once at a time, and
// a result other than retryableFailure is kept and answered from then on.
class RemoteLifecyclePostTerminalProjectionConfirmationState {
 public:
  using Result = AppOwnedBuildControlProjectionPublicationResult;
  using Operation = std::function<Async<Result>(TaskHandle)>;
  explicit RemoteLifecyclePostTerminalProjectionConfirmationState(MainActor& actor);

  // The settled result, the running publication's, or a new publication's; called from a task.
  Async<Result> resolve(RemoteLifecyclePostTerminalProjectionAdapter adapter, Operation operation);
  // Cancels the running publications; they settle nothing. Settled results stay.
  void cancelInFlight();
  // retryableFailure when either is; unavailable when both are; else confirmed.
  static Result combined(Result accountDevice, Result telegram);

 private:
  struct InFlight {
    std::string id;
    TaskHandle task;
    std::shared_ptr<std::optional<Result>> result;
  };
  struct Tables {
    std::map<RemoteLifecyclePostTerminalProjectionAdapter, Result> settled;
    std::map<RemoteLifecyclePostTerminalProjectionAdapter, InFlight> inFlight;
  };
  static Async<Result> resolveIn(MainActor& actor, std::shared_ptr<Tables> tables,
                                 RemoteLifecyclePostTerminalProjectionAdapter adapter, Operation operation);

  MainActor& actor_;
  std::shared_ptr<Tables> tables_;
};

enum class RemoteLifecyclePostTerminalSnapshotFenceOutcome {
  preTerminalSnapshotSettlementFailed,
  terminalProgressRecordFailed,
  ignoredNonTerminalEvent,
  terminalProgressUnconfirmed,
  authoritativeProcessObservationFailed,
  snapshotPublished,
  snapshotPublicationFailed,
};

namespace RemoteLifecyclePostTerminalSnapshotFence {

// A step's failure, with its text.
using StepResult = std::expected<void, std::string>;

struct Steps {
  // The terminal event as recorded (or as already stored).
  std::function<std::expected<RemoteLifecycleProgressEvent, std::string>()> recordTerminalProgress;
  std::function<Async<StepResult>(TaskHandle)> awaitPreTerminalSnapshotSettlement;
  // Delivers the terminal event; true once the sender confirmed it.
  std::function<Async<bool>(TaskHandle)> confirmTerminalProgress;
  std::function<Async<StepResult>(TaskHandle)> refreshAuthoritativeProcessObservation;
  std::function<Async<StepResult>(TaskHandle)> publishFreshSnapshot;
};

// Runs the steps in order, each only after the one before succeeded; the first failure is the
// outcome. Never fails itself.
Async<RemoteLifecyclePostTerminalSnapshotFenceOutcome> reconcile(TaskHandle task, Steps steps);

}  // namespace RemoteLifecyclePostTerminalSnapshotFence

}  // namespace velmora::mac
