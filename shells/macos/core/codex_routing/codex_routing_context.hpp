#pragma once
// The budget and the permission of one routing attempt of the Codex window router, shared by
// reference with every step of the attempt: whether it may still continue (its task not cancelled,
// its deadline not reached, its request's gate still valid), how many more windows it may inspect
// or create (spent, never given back), the byte budgets of its log and global-state reads, and how
// a window change runs (alone on the app's one mutation lane, under the same test).
//
// Made and mostly used on the main actor; `canContinue` is also evaluated by the lane from the
// thread that waits on it, so it reads only fixed values, the stop token, the clock and the gate's
// lock-protected validity.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>

#include "codex_routing/codex_local_project_state.hpp"
#include "codex_routing/codex_log_snapshot_reader.hpp"
#include "codex_routing/codex_routing_gate.hpp"

namespace velmora::mac {

class CodexRoutingContext {
 public:
  using Clock = CodexWindowMutationLane::Clock;

  // The attempts the router makes: opening a session's window (every context of that flow, under
  // the open request's gate), a new session in a running Codex process, and the launch of the
  // regular Codex application for a new session. Each ends 15 s after it is made.
  static std::shared_ptr<CodexRoutingContext> forOpenSession(std::shared_ptr<CodexRoutingRequestGate> gate,
                                                             std::stop_token task);
  static std::shared_ptr<CodexRoutingContext> forNewSessionInRunningProcess(std::stop_token task);
  static std::shared_ptr<CodexRoutingContext> forRegularLaunch(std::stop_token task);

  static constexpr std::chrono::seconds attemptDuration{15};

  CodexRoutingContext(std::int64_t logReadBytes, std::int64_t projectStateReadBytes, Clock::time_point deadline,
                      std::int64_t windowCount, std::shared_ptr<CodexRoutingRequestGate> requestGate,
                      std::stop_token task, CodexWindowMutationLane& mutationLane = CodexWindowMutationLane::shared())
      : logReadBudget(logReadBytes),
        projectStateReadBudget(projectStateReadBytes),
        deadline(deadline),
        requestGate(std::move(requestGate)),
        mutationLane(mutationLane),
        remainingWindowCount_(windowCount),
        task_(std::move(task)) {}
  CodexRoutingContext(const CodexRoutingContext&) = delete;
  CodexRoutingContext& operator=(const CodexRoutingContext&) = delete;

  CodexLogReadBudget logReadBudget;
  CodexLocalProjectStateReadBudget projectStateReadBudget;
  const Clock::time_point deadline;
  // Absent for attempts that no newer request can supersede.
  const std::shared_ptr<CodexRoutingRequestGate> requestGate;
  CodexWindowMutationLane& mutationLane;

  std::int64_t remainingWindowCount() const { return remainingWindowCount_; }

  // Not cancelled, then strictly before the deadline, then the gate (when there is one) valid; in
  // that order, so a cancelled attempt reads neither the clock nor the gate.
  bool canContinue() const;
  // Takes `count` windows from the budget when the attempt may continue and that many remain;
  // false, and nothing taken, otherwise (a negative count included). 0 succeeds while it may go on.
  bool reserveWindowCount(std::int64_t count);

  // Runs `body` as the lane's only mutation, with this attempt's deadline and `canContinue` as the
  // test the lane applies; its result when it ran, nothing when the attempt was invalidated or
  // timed out first.
  template <class Body>
  auto performExclusiveWindowMutation(Body&& body) -> std::optional<std::invoke_result_t<Body>> {
    auto outcome = mutationLane.perform(deadline, [this] { return canContinue(); }, std::forward<Body>(body));
    if (outcome.kind != decltype(outcome)::Kind::completed) return std::nullopt;
    return std::move(outcome.result);
  }

 private:
  std::int64_t remainingWindowCount_;
  std::stop_token task_;
};

}  // namespace velmora::mac
