// The membership pass a snapshot refresh from another device waits for: the snapshot it answers
// with must name exactly the projects a discovery pass made after the request found, never what
// an older pass left behind.

#include "store/app_store.hpp"

namespace velmora::mac {

namespace {
constexpr auto kMembershipDeadline = std::chrono::seconds(30);
constexpr auto kMembershipPollStep = std::chrono::milliseconds(250);
const std::string kCancelled = "cancelled";
}  // namespace

Async<std::expected<void, std::string>> AppStore::refreshIDEMembershipForDeviceSnapshotAction(TaskHandle task) {
  const std::string signature = ideDiscoverySignature_;
  const auto membershipGeneration = ideMembershipGeneration_;
  if (!isProcessMonitoringActive() || signature.empty())
    co_return std::unexpected(DevicesController::membershipUnavailableMessage);
  std::weak_ptr<AppStore> weak = weak_from_this();
  // The enrichment would hold the scanner the pass needs; it comes back on every exit below.
  if (auto enrichment = std::exchange(ideEnrichmentTask_, nullptr)) {
    enrichment->cancel();
    TaskEndAwaiter ended(enrichment);
    co_await ended;
  }
  auto confirming = confirmFreshIDEMembershipPass(weak, task, signature, membershipGeneration);
  auto confirmed = co_await confirming;
  if (const auto self = weak.lock()) self->startIDEEnrichmentLoopIfNeeded(signature);
  co_return confirmed;
}

Async<std::expected<void, std::string>> AppStore::confirmFreshIDEMembershipPass(std::weak_ptr<AppStore> weak,
                                                                                TaskHandle task, std::string signature,
                                                                                std::uint64_t membershipGeneration) {
  std::chrono::nanoseconds deadline{};
  {
    const auto self = weak.lock();
    if (!self) co_return std::unexpected(kCancelled);
    deadline = self->actor_.uptime() + kMembershipDeadline;
  }
  const auto current = [&](const AppStore& store) {
    return store.ideMembershipGeneration_ == membershipGeneration && store.ideDiscoverySignature_ == signature;
  };
  while (true) {
    auto self = weak.lock();
    if (!self || task->isCancelled() || !self->isProcessMonitoringActive() || !current(*self))
      co_return std::unexpected(kCancelled);
    // While another pass runs, only wait for it: never a second scan.
    if (!self->ideDiscoveryScannerID_) {
      const auto passesBefore = self->completedIDEMembershipPassSerial_;
      auto refreshing = self->refreshIDEDiscoveryNow(task, self->ideMembershipProjectRoot_,
                                                     self->ideMembershipApplicationName_, signature, true, false);
      (void)co_await refreshing;
      if (task->isCancelled() || !current(*self)) co_return std::unexpected(kCancelled);
      const auto& evidence = self->latestIDEMembershipPassEvidence_;
      if (self->completedIDEMembershipPassSerial_ > passesBefore && evidence &&
          self->ideMembershipCoordinator_.pendingExplicitRootsInOrder().empty() &&
          evidence->unresolvedExplicitRootKeys().empty() &&
          self->accountDeviceServices().holdsAccountDeviceMembershipCondition())
        co_return std::expected<void, std::string>{};
    }
    const auto now = self->actor_.uptime();
    if (now >= deadline) co_return std::unexpected(DevicesController::membershipUnconfirmedMessage);
    const auto step = std::min<std::chrono::nanoseconds>(kMembershipPollStep, deadline - now);
    self.reset();
    auto pause = sleepFor(task, step);
    if (!co_await pause) co_return std::unexpected(kCancelled);
  }
}

}  // namespace velmora::mac
