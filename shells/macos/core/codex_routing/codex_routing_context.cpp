/*
 * Sets the budgets for each kind of routing attempt and answers, while one runs, whether it may go
 * on and take more windows. `reserveWindowCount` asks `canContinue` first, so an ended attempt
 * can't spend its budget.
 */
#include "codex_routing/codex_routing_context.hpp"

namespace velmora::mac {

std::shared_ptr<CodexRoutingContext> CodexRoutingContext::forOpenSession(std::shared_ptr<CodexRoutingRequestGate> gate,
                                                                         std::stop_token task) {
  // Log reads get 0xCC0000 bytes (12.75 MiB), project state reads 2 MiB, and windows 13.
  return std::make_shared<CodexRoutingContext>(0xCC0000, 2 << 20, Clock::now() + attemptDuration, 13, std::move(gate),
                                               std::move(task));
}

std::shared_ptr<CodexRoutingContext> CodexRoutingContext::forNewSessionInRunningProcess(std::stop_token task) {
  return std::make_shared<CodexRoutingContext>(0xA00000, 4 << 20, Clock::now() + attemptDuration, 13, nullptr,
                                               std::move(task));
}

std::shared_ptr<CodexRoutingContext> CodexRoutingContext::forRegularLaunch(std::stop_token task) {
  return std::make_shared<CodexRoutingContext>(0xA00000, 4 << 20, Clock::now() + attemptDuration, 2, nullptr,
                                               std::move(task));
}

bool CodexRoutingContext::canContinue() const {
  if (task_.stop_requested()) return false;
  if (!(Clock::now() < deadline)) return false;
  return !requestGate || requestGate->isValid();
}

bool CodexRoutingContext::reserveWindowCount(std::int64_t count) {
  // The whole count must fit before anything is subtracted: with 13 left, asking for 14 fails and
  // leaves 13.
  if (!canContinue() || count < 0 || remainingWindowCount_ < count) return false;
  remainingWindowCount_ -= count;
  return true;
}

}  // namespace velmora::mac
