/*
 * Builds the failure sheet's texts from an alert, leaving absent values out instead of showing
 * placeholders.
 */
#include "shell/failure_details.hpp"

namespace velmora::mac {

// The fallback uses the alert's message twice, as the summary's message and as its output, and has
// no exit status, so exitChip gives nothing for it.
CommandFailureDetails CommandFailureDetailsPresentation::effectiveDetails(const ServerActionSafetyAlert& alert) {
  if (alert.details) return *alert.details;
  // The constructor bounds the output.
  return CommandFailureDetails(alert.title, std::nullopt, alert.message, {}, alert.message);
}

std::optional<std::string> CommandFailureDetailsPresentation::exitChip(const CommandFailureDetails& details) {
  if (!details.exitStatus) return std::nullopt;
  return "Exit " + std::to_string(*details.exitStatus);
}

std::string CommandFailureDetailsPresentation::lineCountChip(const CommandFailureDetails& details) {
  const auto count = details.outputLineCount();
  return std::to_string(count) + " line" + (count == 1 ? "" : "s");
}

}  // namespace velmora::mac
