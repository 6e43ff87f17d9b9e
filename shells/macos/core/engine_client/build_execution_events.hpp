#pragma once
// The phases of a Build the app started itself, as the engine reports them on the run's standard
// error behind "VELMORA_BUILD_EXECUTION_JSON:": the phase and reason values, the event record with
// its acceptance check, and the line decoder (one per engine run).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_client/marker_lines.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

enum class AppOwnedBuildExecutionPhase { started, notRequired, completed, failed, cancellationFailed, stopped };
std::string_view rawValue(AppOwnedBuildExecutionPhase phase);
// Every phase but `started`.
bool isTerminal(AppOwnedBuildExecutionPhase phase);
// The phases after which a launch that waited for the Build may go on.
bool completesPrelaunchSuccessfully(AppOwnedBuildExecutionPhase phase);

enum class AppOwnedBuildExecutionReason { lowMemory };

struct AppOwnedBuildExecutionEvent {
  inline static const std::string schemaVersionValue = "velmora_build_execution.v1";
  inline static const std::string streamPrefix = "VELMORA_BUILD_EXECUTION_JSON:";

  std::string schemaVersion;
  AppOwnedBuildExecutionPhase phase = AppOwnedBuildExecutionPhase::started;
  std::optional<std::string> correlationID;
  std::optional<AppOwnedBuildExecutionReason> reason;
  bool operator==(const AppOwnedBuildExecutionEvent&) const = default;

  static Decoded<AppOwnedBuildExecutionEvent> decode(const json::Value& value);
  // The schema tag, a correlation identifier of at most 256 bytes, a reason only with `notRequired`.
  bool satisfiesBridgeContract() const;
};

// One decoder per engine run, fed that run's standard error in read order.
using AppOwnedBuildExecutionStreamDecoder = MarkedRecordStreamDecoder<AppOwnedBuildExecutionEvent, 4096>;

}  // namespace velmora::mac
