/*
 * Turns the state of a server memory inspection into labelled rows and one help text. resolve
 * picks the case: a missing, unfinished or unavailable inspection gives a single Status row, while
 * a finished one goes to availablePresentation, which gathers the detail texts and adds rows that
 * depend on the report. Each path ends in presentation, which derives the help text from the rows
 * so that the two agree. No state is kept between calls.
 */
#include "project_config/adaptive_memory_info.hpp"

#include "text/text.hpp"

namespace velmora::mac {

namespace {
using Info = ProjectsAdaptiveMemoryInfoPresentation;
const char* const kDot = " \u00B7 ";
std::string heap(std::uint64_t bytes) { return ServerMemoryTargetInspection::heapLabel(bytes); }
}  // namespace

Info Info::presentation(std::vector<ProjectsAdaptiveMemoryInfoItem> items) {
  Info p;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The break goes before each row but the first, so the text has no trailing newline, and an
    // empty list gives an empty text.
    if (i > 0) p.helpText += '\n';
    p.helpText += items[i].title + ": " + items[i].detail;
  }
  p.items = std::move(items);
  return p;
}

Info Info::resolve(const std::optional<ServerMemoryInspectionState>& state) {
  const std::string inspecting = "Inspecting the exact Application and environment profile\u2026";
  if (!state) return presentation({{"status", "Status", inspecting}});
  if (const auto* unavailable = std::get_if<ServerMemoryInspectionState::Unavailable>(&state->value)) {
    auto message = std::string(text::trim(unavailable->message));
    // A message of nothing but whitespace is empty after trimming and gets this text too.
    if (message.empty()) message = "Adaptive Memory status is unavailable.";
    return presentation({{"status", "Status", message}});
  }
  if (const auto* available = std::get_if<ServerMemoryInspectionState::Available>(&state->value))
    return availablePresentation(available->inspection);
  return presentation({{"status", "Status", inspecting}});
}

std::string Info::statusDetail(const ServerMemoryTargetInspection& r) {
  // Tested first, so an actionable report is "Ready" whatever its launch count. Otherwise a count
  // of 0 is waiting and a count of 2 is learning.
  if (r.actionable) return "Ready";
  if (r.qualifyingLaunchCount <= 0) return "Waiting for qualified telemetry";
  return "Learning";
}

std::string Info::qualifiedLaunchesDetail(const ServerMemoryTargetInspection& r) {
  const auto progress = std::to_string(r.qualifyingLaunchCount) + " of " +
                        std::to_string(r.requiredQualifyingLaunchCount) + " qualified launches";
  // The remaining count is a field of its own and is not worked out from the other two. With 2
  // qualified, 5 required and 3 remaining, the result is "2 of 5 qualified launches · 3
  // remaining"; zero or less reads as complete.
  if (r.remainingQualifyingLaunchCount <= 0) return progress + kDot + "complete";
  if (r.remainingQualifyingLaunchCount == 1) return progress + kDot + "1 remaining";
  return progress + kDot + std::to_string(r.remainingQualifyingLaunchCount) + " remaining";
}

std::string Info::memoryCeilingDetail(const ServerMemoryTargetInspection& r) {
  // The effective recommendation wins over the adaptive candidate. The label below depends on
  // actionable or a server maximum, not on which of the two values was taken.
  const auto value = r.effectiveRecommendedXMXBytes ? r.effectiveRecommendedXMXBytes : r.adaptiveCandidateXMXBytes;
  if (!value) return "Not calculated yet";
  const bool effective = r.actionable || r.serverMaxHeapBytes.has_value();
  return heap(*value) + kDot + (effective ? "effective target" : "learning candidate");
}

std::string Info::observedDemandDetail(const ServerMemoryTargetInspection& r) {
  if (r.observedDemandBytes) return heap(*r.observedDemandBytes) + " peak + " + heap(r.headroomBytes) + " fixed headroom";
  // The headroom is shown even without a sample. One operand has to be a std::string, because a
  // literal and kDot are both plain pointers and cannot be added.
  return "No qualified heap sample yet" + std::string(kDot) + heap(r.headroomBytes) + " fixed headroom";
}

Info Info::availablePresentation(const ServerMemoryTargetInspection& r) {
  std::vector<ProjectsAdaptiveMemoryInfoItem> items = {
      {"status", "Status", statusDetail(r)},
      {"qualified-launches", "Qualified launches", qualifiedLaunchesDetail(r)},
      {"memory-ceiling", "Memory ceiling", memoryCeilingDetail(r)},
      {"observed-demand", "Observed demand", observedDemandDetail(r)},
  };
  // A live launch takes precedence, so the current and next launch rows never appear together.
  // With no live launch, no actionable target and no server maximum, neither is added.
  if (r.currentLiveLaunch) {
    items.push_back({"current-launch", "Current launch",
                     heap(r.currentLiveLaunch->configuredXMXBytes) + " Xmx" + kDot +
                         (r.pendingNextLaunch ? "new ceiling applies on next Start or Restart" : "current server")});
  } else if (r.actionable || r.serverMaxHeapBytes) {
    items.push_back({"next-launch", "Next launch",
                     r.pendingNextLaunch ? "The calculated ceiling applies on the next Start or Restart."
                                         : "No server is currently running."});
  }
  if (r.serverMaxHeapBytes)
    items.push_back({"custom-limit", "Custom limit", heap(*r.serverMaxHeapBytes) + kDot + "server heap maximum"});
  // A blank reason adds no row.
  if (const auto reason = text::trim(r.reason); !reason.empty())
    items.push_back({"reason", "Reason", std::string(reason)});
  return presentation(std::move(items));
}

}  // namespace velmora::mac
