/*
 * Runs the engine's drain command for one configuration and turns its JSON output into a checked
 * report. Arguments are built first, and an empty list stops the call before any run; the output
 * is then decoded and tested in stages: schema and ranges, the set of channels, and last the
 * channel sums against the totals. The sums rely on the earlier stages, which bound the counts and
 * fix the number of channels. A failed call can be reduced to a failure kind by classify, whose
 * names, like those of the channels, come from tables indexed by enum value.
 */
#include "engine_client/lifecycle_notification_drain.hpp"

#include <algorithm>
#include <numeric>
#include <set>

#include "engine_client/process_scanner_client.hpp"
#include "error/result.hpp"
#include "support/decoding_fields.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

// The entries follow the enumerator order, because rawValue uses the enum value as an index: webex
// has the value 1 and reads the second entry. The decoder takes the names it accepts for "adapter"
// from the same table.
constexpr std::array<std::pair<std::string_view, LifecycleNotificationDrainAdapter>, 3> kAdapters{{
    {"telegram", LifecycleNotificationDrainAdapter::telegram},
    {"webex", LifecycleNotificationDrainAdapter::webex},
    {"teams", LifecycleNotificationDrainAdapter::teams},
}};
// Same order as LifecycleNotificationDrainFailureKind: timedOut has the value 2 and reads
// "timed_out". A kind added in the middle of the enum needs its text at the same place here, or
// the later names shift.
constexpr std::array<std::string_view, 6> kFailureKinds{"cancelled",       "helper_unavailable", "timed_out",
                                                        "helper_rejected", "invalid_report",     "local_failure"};

// All ten keys are required, so a channel entry that lacks a count fails to decode instead of
// passing as zero. Values are not judged here; a negative count is caught later by inRange.
Decoded<LifecycleNotificationAdapterDrainOutcome> decodeOutcome(const Value& value) {
  using R = LifecycleNotificationAdapterDrainOutcome;
  constexpr auto count = integer<std::int64_t>;
  static const auto kTable = decoding::table<R>(
      "LifecycleNotificationAdapterDrainOutcome",
      decoding::required("adapter", &R::adapter, [](const Value& v) { return closedEnum(v, kAdapters); }),
      decoding::required("lifecycle_inspected", &R::lifecycleInspected, count),
      decoding::required("lifecycle_delivered", &R::lifecycleDelivered, count),
      decoding::required("lifecycle_suppressed", &R::lifecycleSuppressed, count),
      decoding::required("lifecycle_failed", &R::lifecycleFailed, count),
      decoding::required("generic_inspected", &R::genericInspected, count),
      decoding::required("generic_delivered", &R::genericDelivered, count),
      decoding::required("generic_suppressed", &R::genericSuppressed, count),
      decoding::required("generic_busy", &R::genericBusy, count),
      decoding::required("generic_failed", &R::genericFailed, count));
  return kTable.decode(value);
}

// Both ends are included. Refusing negative counts also keeps channels from cancelling out in a
// sum, as 5 and -5 would, and the upper bound keeps the additions far from overflow.
bool inRange(const std::array<std::int64_t, 9>& counts) {
  return std::ranges::all_of(counts, [](std::int64_t c) { return c >= 0 && c <= 1'000'000; });
}

// Looks at the counts one by one instead of adding them, so it cannot overflow even on a report
// that has not passed the range check.
bool anyAbove0(const std::array<std::int64_t, 9>& counts) {
  return std::ranges::any_of(counts, [](std::int64_t c) { return c > 0; });
}

// Sum of one count over the channels (at most 3 × 1,000,000 after the range check).
template <class F>
std::int64_t sum(const std::vector<LifecycleNotificationAdapterDrainOutcome>& adapters, F&& count) {
  // The start value is a 64-bit zero because std::accumulate keeps its running total in the type
  // of that argument; a plain 0 would narrow each step to int. An empty list gives 0.
  return std::accumulate(adapters.begin(), adapters.end(), std::int64_t{0},
                         [&](std::int64_t total, const auto& a) { return total + count(a); });
}

// Shared by the schema, range and channel set checks; contradicting sums get a message of their
// own.
ProcessScannerClientInputError invalid() { return {"Engine returned an invalid lifecycle notification drain report."}; }

}  // namespace

// There is no bounds check, so the value must be a declared enumerator. The returned view refers
// to a string literal and stays valid for the whole run of the program.
std::string_view rawValue(LifecycleNotificationDrainAdapter adapter) {
  return kAdapters[static_cast<std::size_t>(adapter)].first;
}
std::string_view rawValue(LifecycleNotificationDrainFailureKind kind) {
  return kFailureKinds[static_cast<std::size_t>(kind)];
}

// A count added to the struct must be added here too, or it escapes both the range check and
// hasActivity.
std::array<std::int64_t, 9> LifecycleNotificationAdapterDrainOutcome::allCounts() const {
  return {lifecycleInspected, lifecycleDelivered, lifecycleSuppressed, lifecycleFailed, genericInspected,
          genericDelivered,   genericSuppressed,  genericBusy,         genericFailed};
}
bool LifecycleNotificationAdapterDrainOutcome::hasActivity() const { return anyAbove0(allCounts()); }

// The totals in the same order as allCounts, with skippedByCurrentConfig in the place of
// lifecycleSuppressed.
std::array<std::int64_t, 9> LifecycleNotificationDrainReport::allAggregateCounts() const {
  return {inspected,         delivered,   skippedByCurrentConfig, failed, genericInspected, genericDelivered,
          genericSuppressed, genericBusy, genericFailed};
}
bool LifecycleNotificationDrainReport::hasActivity() const { return anyAbove0(allAggregateCounts()); }

// A total may exceed what the channels account for, and this is the difference: failed = 5 with
// channel failures of 1, 0 and 2 gives 2. The floor of 0 matters for reports that did not pass the
// client's consistency check, where the channels could add up to more than the total.
std::int64_t LifecycleNotificationDrainReport::unattributedLifecycleFailures() const {
  return std::max<std::int64_t>(failed - sum(adapters, [](const auto& a) { return a.lifecycleFailed; }), 0);
}
std::int64_t LifecycleNotificationDrainReport::unattributedGenericFailures() const {
  return std::max<std::int64_t>(genericFailed - sum(adapters, [](const auto& a) { return a.genericFailed; }), 0);
}

// Checks the shape only. Schema version, ranges and agreement with the channels are tested by
// decodeLifecycleNotificationDrainReport, so a value taken directly from here may still break
// those rules.
Decoded<LifecycleNotificationDrainReport> LifecycleNotificationDrainReport::decode(const json::Value& value) {
  using R = LifecycleNotificationDrainReport;
  constexpr auto count = integer<std::int64_t>;
  static const auto kTable = decoding::table<R>(
      "LifecycleNotificationDrainReport", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("inspected", &R::inspected, count), decoding::required("delivered", &R::delivered, count),
      decoding::required("skipped_by_current_config", &R::skippedByCurrentConfig, count),
      decoding::required("failed", &R::failed, count),
      decoding::required("generic_inspected", &R::genericInspected, count),
      decoding::required("generic_delivered", &R::genericDelivered, count),
      decoding::required("generic_suppressed", &R::genericSuppressed, count),
      decoding::required("generic_busy", &R::genericBusy, count),
      decoding::required("generic_failed", &R::genericFailed, count),
      decoding::required("adapters", &R::adapters, decoding::listOf(decodeOutcome)));
  return kTable.decode(value);
}

// Input errors count as an invalid report, and that includes the one raised for an empty
// configuration path before any run.
LifecycleNotificationDrainFailureKind classify(const EngineCallError& error) {
  using Kind = LifecycleNotificationDrainFailureKind;
  if (std::holds_alternative<CancellationError>(error)) return Kind::cancelled;
  if (std::holds_alternative<DecodingError>(error) || std::holds_alternative<ProcessScannerClientInputError>(error)) {
    return Kind::invalidReport;
  }
  const auto* engine = std::get_if<EngineCommandError>(&error);
  if (engine == nullptr) return Kind::localFailure;
  // These cases concern what a run needs in place, namely the binary, the working directory and
  // the cancellation file, as opposed to a run that ended badly.
  if (engine->as<EngineCommandError::BinaryNotFound>() || engine->as<EngineCommandError::BinaryNotExecutable>() ||
      engine->as<EngineCommandError::InvalidWorkingDirectory>() ||
      engine->as<EngineCommandError::InvalidCooperativeCancellationFile>()) {
    return Kind::helperUnavailable;
  }
  if (engine->as<EngineCommandError::NonZeroExit>()) return Kind::helperRejected;
  if (engine->as<EngineCommandError::TimedOut>()) return Kind::timedOut;
  // Engine errors not listed above end here, so a new case is reported as local until it gets its
  // own branch.
  return Kind::localFailure;
}

// The client operation.

std::vector<std::string> ProcessScannerClient::drainLifecycleNotificationsArguments(const std::string& configPath) {
  // The trimmed path is what the engine receives: " /a/b.json " is passed as "/a/b.json". A path
  // of blanks alone gives an empty list, which the caller treats as a refusal.
  const std::string_view config = text::trim(configPath);
  if (config.empty()) return {};
  return {"--config", std::string(config), "drain-lifecycle-notifications", "--pretty"};
}

EngineResult<LifecycleNotificationDrainReport> ProcessScannerClient::decodeLifecycleNotificationDrainReport(
    std::string_view text) {
  auto decoded = decodeDocument(text, LifecycleNotificationDrainReport::decode);
  if (!decoded) return std::unexpected(decoded.error());
  const auto& r = *decoded;
  if (r.schemaVersion != LifecycleNotificationDrainReport::currentSchemaVersion || !inRange(r.allAggregateCounts()) ||
      !std::ranges::all_of(r.adapters, [](const auto& a) { return inRange(a.allCounts()); })) {
    return std::unexpected(invalid());
  }
  // Both sizes are needed to prove that each channel occurs exactly once: telegram listed twice
  // beside webex gives 3 entries but 2 channels, and a fourth entry gives 4 entries with 3
  // channels.
  std::set<LifecycleNotificationDrainAdapter> channels;
  for (const auto& a : r.adapters) channels.insert(a.adapter);
  if (r.adapters.size() != 3 || channels.size() != 3) return std::unexpected(invalid());
  const auto total = [&](auto count) { return sum(r.adapters, count); };
  // Seven counts must match exactly, while the two failure counts may stay below their totals
  // because a failure need not belong to a channel. Inspected counts of 4, 0 and 3 require a total
  // of 7, but failures of 1, 0 and 0 are accepted with a total of 2.
  const bool consistent = total([](const auto& a) { return a.lifecycleInspected; }) == r.inspected &&
                          total([](const auto& a) { return a.lifecycleDelivered; }) == r.delivered &&
                          total([](const auto& a) { return a.lifecycleSuppressed; }) == r.skippedByCurrentConfig &&
                          total([](const auto& a) { return a.lifecycleFailed; }) <= r.failed &&
                          total([](const auto& a) { return a.genericInspected; }) == r.genericInspected &&
                          total([](const auto& a) { return a.genericDelivered; }) == r.genericDelivered &&
                          total([](const auto& a) { return a.genericSuppressed; }) == r.genericSuppressed &&
                          total([](const auto& a) { return a.genericBusy; }) == r.genericBusy &&
                          total([](const auto& a) { return a.genericFailed; }) <= r.genericFailed;
  if (!consistent) {
    return std::unexpected(
        ProcessScannerClientInputError{"Engine returned an inconsistent lifecycle notification drain report."});
  }
  // The reference r points into this object, so nothing may read it after the move.
  return std::move(*decoded);
}

EngineResult<LifecycleNotificationDrainReport> ProcessScannerClient::drainLifecycleNotifications(
    const std::string& executableURL, const std::string& configPath, double timeoutSeconds,
    std::stop_token cancellation) {
  auto arguments = drainLifecycleNotificationsArguments(configPath);
  // Without a configuration the engine would only print its usage; no run is started.
  if (arguments.empty()) {
    return std::unexpected(
        ProcessScannerClientInputError{"An engine configuration path is required to drain lifecycle notifications."});
  }
  const auto result = TRY(runEngine(executableURL, std::move(arguments), timeoutSeconds, captureLimit, cancellation));
  return decodeLifecycleNotificationDrainReport(result.stdout);
}

}  // namespace velmora::mac
