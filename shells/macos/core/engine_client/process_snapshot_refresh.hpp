#pragma once
// The rules of the process polling loop: the pause between scans, one scan at a time with
// superseded and stale results dropped, which snapshots are published, and the gate that hides a
// single failed scan and fails server actions closed from the threshold on. Plain values, used on
// the main thread only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "engine_client/process_scan_records.hpp"

namespace velmora::mac {

class ProcessMonitorFailureGate {
 public:
  // A threshold below 1 is our own bug.
  explicit ProcessMonitorFailureGate(std::int64_t consecutiveFailureThreshold);
  // Counts one failure; the message to show now (none below the threshold).
  std::optional<std::string> recordFailure(std::string_view message);
  void recordSuccess();
  void reset() { recordSuccess(); }

  std::int64_t consecutiveFailureThreshold() const { return threshold_; }
  std::int64_t consecutiveFailureCount() const { return count_; }
  const std::optional<std::string>& visibleErrorMessage() const { return message_; }
  bool hasRecordedFailure() const { return count_ > 0; }
  bool requiresActionFailClosed() const { return count_ >= threshold_; }
  bool operator==(const ProcessMonitorFailureGate&) const = default;

 private:
  std::int64_t threshold_;
  std::int64_t count_ = 0;
  std::optional<std::string> message_;
};

namespace ProcessPollingCadencePolicy {
inline constexpr std::uint64_t deferredLifecycleIntervalNanoseconds = 500'000'000;
inline constexpr std::uint64_t foregroundIntervalNanoseconds = 1'000'000'000;
inline constexpr std::uint64_t backgroundIdleIntervalNanoseconds = 3'000'000'000;
std::uint64_t intervalNanoseconds(bool isApplicationActive, bool requiresImmediateObservation,
                                  bool requiresDeferredLifecycleObservation);
}  // namespace ProcessPollingCadencePolicy

class ProcessSnapshotRefreshCoordinator {
 public:
  struct Token {
    std::array<std::uint8_t, 16> operationID{};  // random for every refresh
    std::uint64_t generation = 0;
    bool operator==(const Token&) const = default;
  };

  std::optional<Token> begin();
  bool finish(const Token& token);
  bool claimPublication(const Token& token);
  void invalidate();
  void activate() { acceptsNewRefreshes_ = true; }
  void deactivate();
  bool isBusy() const { return activeToken_.has_value(); }

  std::uint64_t generation() const { return generation_; }
  // Tests start from a chosen generation to see it wrap.
  void setGenerationForTesting(std::uint64_t generation) { generation_ = generation; }

 private:
  std::uint64_t generation_ = 0;
  std::optional<Token> activeToken_;
  std::optional<Token> pendingPublicationToken_;
  bool acceptsNewRefreshes_ = true;
};

enum class ProcessSnapshotPublicationDecision { suppress, telemetry, operational };

namespace ProcessSnapshotPublicationPolicy {
inline constexpr std::uint64_t telemetryIntervalMilliseconds = 3000;
ProcessSnapshotPublicationDecision decision(const std::optional<ProcessScanSnapshot>& current,
                                            const ProcessScanSnapshot& candidate);
bool isChronologicallyStale(const ProcessScanSnapshot& current, const ProcessScanSnapshot& candidate);
}  // namespace ProcessSnapshotPublicationPolicy

}  // namespace velmora::mac
