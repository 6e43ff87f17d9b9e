// The membership pass a snapshot refresh from another device waits for: the snapshot it answers
// with must name exactly the projects a discovery pass made after the request found, never what
// an older pass left behind.

#include <chrono>

#include "store/discovery/discovery_controller.hpp"

namespace velmora::mac {

namespace {
// Answers whether the membership has been confirmed by a pass begun after the request. The
// enrichment loop is stopped first and its end awaited, then passes are run or waited for until
// one leaves no explicit root open and the caller's own condition holds. Signature and generation
// are fixed at the start; a change of either ends the wait as cancelled, while a passed deadline
// ends it as unconfirmed.
constexpr auto kMembershipDeadline = std::chrono::seconds(30);
constexpr auto kMembershipPollStep = std::chrono::milliseconds(250);
}  // namespace

Async<std::expected<void, DiscoveryController::MembershipRefreshFailure>>
DiscoveryController::refreshMembershipForDeviceSnapshot(TaskHandle task, std::function<bool()> membershipHeld) {
  const std::string signature = ideDiscoverySignature_;
  const auto membershipGeneration = ideMembershipGeneration_;
  if (!published_.isProcessMonitoringActive() || signature.empty())
    co_return std::unexpected(MembershipRefreshFailure::unavailable);
  const auto weak = weakSelf(this);
  // The enrichment would hold the scanner the pass needs; it comes back on every exit below.
  if (auto enrichment = std::exchange(ideEnrichmentTask_, nullptr)) {
    enrichment->cancel();
    TaskEndAwaiter ended(enrichment);
    // Cancelling alone is not enough: the scanner is free only once the task has really ended.
    co_await ended;
  }
  auto confirming = confirmFreshMembershipPass(weak, task, signature, membershipGeneration, std::move(membershipHeld));
  auto confirmed = co_await confirming;
  if (const auto self = weak.lock()) self->startIDEEnrichmentLoopIfNeeded(signature);
  co_return confirmed;
}

Async<std::expected<void, DiscoveryController::MembershipRefreshFailure>>
DiscoveryController::confirmFreshMembershipPass(std::weak_ptr<DiscoveryController> weak, TaskHandle task,
                                                std::string signature, std::uint64_t membershipGeneration,
                                                std::function<bool()> membershipHeld) {
  std::chrono::nanoseconds deadline{};
  {
    const auto self = weak.lock();
    if (!self) co_return std::unexpected(MembershipRefreshFailure::cancelled);
    deadline = self->context_.actor().uptime() + kMembershipDeadline;
  }
  const auto current = [&](const DiscoveryController& discovery) {
    return discovery.ideMembershipGeneration_ == membershipGeneration && discovery.ideDiscoverySignature_ == signature;
  };
  while (true) {
    auto self = weak.lock();
    if (!self || task->isCancelled() || !self->published_.isProcessMonitoringActive() || !current(*self))
      co_return std::unexpected(MembershipRefreshFailure::cancelled);
    // While another pass runs, only wait for it: never a second scan.
    if (!self->ideDiscoveryScannerID_) {
      // Read immediately before this pass, so one that was already running when the request came
      // does not count. With 5 here, the serial must reach at least 6.
      const auto passesBefore = self->completedIDEMembershipPassSerial_;
      auto refreshing = self->refreshIDEDiscoveryNow(task, self->ideMembershipProjectRoot_,
                                                     self->ideMembershipApplicationName_, signature, true, false);
      (void)co_await refreshing;
      if (task->isCancelled() || !current(*self)) co_return std::unexpected(MembershipRefreshFailure::cancelled);
      const auto& evidence = self->latestIDEMembershipPassEvidence_;
      // A completed pass with roots still queued or unresolved proves nothing yet; the loop then
      // pauses and tries again.
      if (self->completedIDEMembershipPassSerial_ > passesBefore && evidence &&
          self->ideMembershipCoordinator_.pendingExplicitRootsInOrder().empty() &&
          evidence->unresolvedExplicitRootKeys().empty() && membershipHeld())
        co_return std::expected<void, MembershipRefreshFailure>{};
    }
    const auto now = self->context_.actor().uptime();
    // Looked at only after a pass has returned, so a running pass is not cut short by the
    // deadline, and a success that arrives late still counts.
    if (now >= deadline) co_return std::unexpected(MembershipRefreshFailure::unconfirmed);
    const auto step = std::min<std::chrono::nanoseconds>(kMembershipPollStep, deadline - now);
    self.reset();
    auto pause = sleepFor(task, step);
    if (!co_await pause) co_return std::unexpected(MembershipRefreshFailure::cancelled);
  }
}

}  // namespace velmora::mac
