/*
 * Holds the data of one drain: nine totals, and for each channel an outcome with nine matching
 * counts. Decoding only fills these values; the client operation that reads the engine's output
 * decides whether they are in range and agree with each other. The array forms of the counts serve
 * that range check and the activity tests.
 */
#pragma once
// Draining the engine's durable outbox of lifecycle notifications to the external channels
// (`drain-lifecycle-notifications`): the report of what was inspected, delivered, skipped and
// failed, in total and per channel, and the kind of a failed drain.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "runner/engine_command.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

// The values index the name table in the implementation, so a change of order or a new channel
// must be made in both places.
enum class LifecycleNotificationDrainAdapter { telegram, webex, teams };
std::string_view rawValue(LifecycleNotificationDrainAdapter adapter);

struct LifecycleNotificationAdapterDrainOutcome {
  LifecycleNotificationDrainAdapter adapter = LifecycleNotificationDrainAdapter::telegram;
  std::int64_t lifecycleInspected = 0;
  std::int64_t lifecycleDelivered = 0;
  std::int64_t lifecycleSuppressed = 0;
  std::int64_t lifecycleFailed = 0;
  std::int64_t genericInspected = 0;
  std::int64_t genericDelivered = 0;
  std::int64_t genericSuppressed = 0;
  std::int64_t genericBusy = 0;
  std::int64_t genericFailed = 0;
  bool operator==(const LifecycleNotificationAdapterDrainOutcome&) const = default;

  std::array<std::int64_t, 9> allCounts() const;
  bool hasActivity() const;
  // At most 2,000,000 once the range check has passed.
  std::int64_t failureCount() const { return lifecycleFailed + genericFailed; }
};

struct LifecycleNotificationDrainReport {
  inline static const std::string currentSchemaVersion = "velmora_notification_adapter_drain.v3";

  std::string schemaVersion;
  std::int64_t inspected = 0;
  std::int64_t delivered = 0;
  // Matches the sum of lifecycleSuppressed over the channels, despite the different name.
  std::int64_t skippedByCurrentConfig = 0;
  std::int64_t failed = 0;
  std::int64_t genericInspected = 0;
  std::int64_t genericDelivered = 0;
  std::int64_t genericSuppressed = 0;
  std::int64_t genericBusy = 0;
  std::int64_t genericFailed = 0;
  // After the client's checks this holds three entries, one per channel, in the order the engine
  // listed them.
  std::vector<LifecycleNotificationAdapterDrainOutcome> adapters;
  bool operator==(const LifecycleNotificationDrainReport&) const = default;

  std::array<std::int64_t, 9> allAggregateCounts() const;
  // The totals only; the channels are not consulted.
  bool hasActivity() const;
  // Failures in the total that no channel accounts for; never negative.
  std::int64_t unattributedLifecycleFailures() const;
  std::int64_t unattributedGenericFailures() const;

  static Decoded<LifecycleNotificationDrainReport> decode(const json::Value& value);
};

// The order is tied to the name table in the implementation.
enum class LifecycleNotificationDrainFailureKind {
  cancelled,
  helperUnavailable,
  timedOut,
  helperRejected,
  invalidReport,
  localFailure
};
std::string_view rawValue(LifecycleNotificationDrainFailureKind kind);
LifecycleNotificationDrainFailureKind classify(const EngineCallError& error);

}  // namespace velmora::mac
