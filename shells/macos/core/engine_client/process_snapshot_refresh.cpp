/*
 * Scan results pass through three steps that share one token: begin hands it out, finish accepts
 * the completed scan, and claimPublication lets its result through once. Invalidating or
 * deactivating raises the shared generation, so a token from before that fails its next step. The
 * publication policy then compares the candidate with the current snapshot, while the failure gate
 * separately counts failed scans until a success clears it.
 */
#include "engine_client/process_snapshot_refresh.hpp"

#include <cassert>
#include <limits>
#include <random>

#include "text/text.hpp"

namespace velmora::mac {

ProcessMonitorFailureGate::ProcessMonitorFailureGate(std::int64_t consecutiveFailureThreshold)
    : threshold_(consecutiveFailureThreshold) {
  assert(consecutiveFailureThreshold >= 1);
}

std::optional<std::string> ProcessMonitorFailureGate::recordFailure(std::string_view message) {
  std::string text(velmora::text::trim(message));
  if (text.empty()) text = "Process scan failed.";
  // The counter stops at the type's maximum instead of overflowing, and the message is still
  // replaced there. With a threshold of 3, failures 1 and 2 return none, because only a success
  // lowers the count and it also clears the message; failure 3 stores and returns the text.
  if (count_ < std::numeric_limits<std::int64_t>::max()) {
    ++count_;
    if (count_ < threshold_) return message_;
  }
  message_ = std::move(text);
  return message_;
}

void ProcessMonitorFailureGate::recordSuccess() {
  count_ = 0;
  message_.reset();
}

std::uint64_t ProcessPollingCadencePolicy::intervalNanoseconds(bool isApplicationActive,
                                                               bool requiresImmediateObservation,
                                                               bool requiresDeferredLifecycleObservation) {
  // Deferred lifecycle work wins over the other flags, so it gets the 0.5 s pause even while the
  // application is inactive.
  if (requiresDeferredLifecycleObservation) return deferredLifecycleIntervalNanoseconds;
  if (isApplicationActive || requiresImmediateObservation) return foregroundIntervalNanoseconds;
  return backgroundIdleIntervalNanoseconds;
}

std::optional<ProcessSnapshotRefreshCoordinator::Token> ProcessSnapshotRefreshCoordinator::begin() {
  // A scan that was invalidated still blocks a new one until its own finish call. A result waiting
  // to be claimed does not block.
  if (!acceptsNewRefreshes_ || activeToken_) return std::nullopt;
  thread_local std::mt19937_64 random{std::random_device{}()};
  Token token;
  // Two 64-bit draws fill the 16 bytes, low byte first.
  for (std::size_t i = 0; i < token.operationID.size(); i += 8) {
    const std::uint64_t bits = random();
    for (std::size_t b = 0; b < 8; ++b) token.operationID[i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  token.generation = generation_;
  activeToken_ = token;
  return token;
}

bool ProcessSnapshotRefreshCoordinator::finish(const Token& token) {
  if (!activeToken_ || !(*activeToken_ == token)) return false;
  // The slot is freed before the generation check, so a superseded scan ends the busy state
  // although its result is dropped.
  activeToken_.reset();
  if (token.generation != generation_) return false;
  pendingPublicationToken_ = token;
  return true;
}

bool ProcessSnapshotRefreshCoordinator::claimPublication(const Token& token) {
  if (!pendingPublicationToken_ || !(*pendingPublicationToken_ == token)) return false;
  if (token.generation != generation_) return false;
  // Clearing the token makes a second claim with it fail.
  pendingPublicationToken_.reset();
  return true;
}

void ProcessSnapshotRefreshCoordinator::invalidate() {
  ++generation_;  // wraps at 2^64
  // The active token stays, so isBusy remains true until the running scan calls finish, which then
  // returns false.
  pendingPublicationToken_.reset();
}

void ProcessSnapshotRefreshCoordinator::deactivate() {
  acceptsNewRefreshes_ = false;
  ++generation_;
  pendingPublicationToken_.reset();
}

ProcessSnapshotPublicationDecision ProcessSnapshotPublicationPolicy::decision(
    const std::optional<ProcessScanSnapshot>& current, const ProcessScanSnapshot& candidate) {
  if (!current) return ProcessSnapshotPublicationDecision::operational;
  // Checking order in time first keeps the subtraction below from going under zero. If only
  // telemetry differs from a snapshot taken at 10000 ms, a candidate at 12999 is suppressed and
  // one at 13000 is published.
  if (isChronologicallyStale(*current, candidate)) return ProcessSnapshotPublicationDecision::suppress;
  if (!candidate.hasSameOperationalState(*current)) return ProcessSnapshotPublicationDecision::operational;
  if (candidate.hasSameVisibleState(*current)) return ProcessSnapshotPublicationDecision::suppress;
  return candidate.observedAtUnixMs - current->observedAtUnixMs >= telemetryIntervalMilliseconds
             ? ProcessSnapshotPublicationDecision::telemetry
             : ProcessSnapshotPublicationDecision::suppress;
}

bool ProcessSnapshotPublicationPolicy::isChronologicallyStale(const ProcessScanSnapshot& current,
                                                              const ProcessScanSnapshot& candidate) {
  return candidate.observedAtUnixMs < current.observedAtUnixMs;
}

}  // namespace velmora::mac
