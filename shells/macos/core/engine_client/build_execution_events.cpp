#include "engine_client/build_execution_events.hpp"

#include <array>
#include <utility>

#include "error/result.hpp"
#include "support/decoding_fields.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;
using Phase = AppOwnedBuildExecutionPhase;

constexpr std::array<std::pair<std::string_view, Phase>, 6> kPhases{{
    {"started", Phase::started},
    {"not_required", Phase::notRequired},
    {"completed", Phase::completed},
    {"failed", Phase::failed},
    {"cancellation_failed", Phase::cancellationFailed},
    {"stopped", Phase::stopped},
}};
constexpr std::array<std::pair<std::string_view, AppOwnedBuildExecutionReason>, 1> kReasons{
    {{"low_memory", AppOwnedBuildExecutionReason::lowMemory}}};

}  // namespace

std::string_view rawValue(Phase phase) { return kPhases[static_cast<std::size_t>(phase)].first; }
bool isTerminal(Phase phase) { return phase != Phase::started; }
bool completesPrelaunchSuccessfully(Phase phase) { return phase == Phase::notRequired || phase == Phase::completed; }

Decoded<AppOwnedBuildExecutionEvent> AppOwnedBuildExecutionEvent::decode(const json::Value& value) {
  using R = AppOwnedBuildExecutionEvent;
  static const auto kTable = decoding::table<R>(
      "AppOwnedBuildExecutionEvent", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("phase", &R::phase, [](const Value& v) { return closedEnum(v, kPhases); }),
      decoding::optional("correlation_id", &R::correlationID, string),
      decoding::optional("reason", &R::reason, [](const Value& v) { return closedEnum(v, kReasons); }));
  return kTable.decode(value);
}

bool AppOwnedBuildExecutionEvent::satisfiesBridgeContract() const {
  return schemaVersion == schemaVersionValue && (!correlationID || correlationID->size() <= 256) &&
         (!reason || phase == Phase::notRequired);
}

}  // namespace velmora::mac
