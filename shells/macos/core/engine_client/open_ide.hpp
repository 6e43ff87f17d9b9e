#pragma once
// The report of "open-ide" ("open_ide.v1") and what the app reads from it: the Lightweight IDE
// launch-profile warning, the outcome of a focus-only request, and the "IDE Not Found" failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/command_failure_details.hpp"
#include "workspace_client/workspace_reports.hpp"

namespace velmora::mac {

struct OpenIDEDiagnostic {
  std::string severity;
  std::string code;
  std::string message;
  std::optional<std::string> source;
  bool operator==(const OpenIDEDiagnostic&) const = default;
};

enum class OpenIDEFocusExistingOnlyOutcome { focused, unavailable };

struct OpenIDEReport {
  static constexpr std::string_view currentSchemaVersion = "open_ide.v1";
  std::string schemaVersion;
  bool dryRun = false;
  bool launched = false;
  std::string projectRoot;
  std::optional<std::string> ideAppPath;
  std::optional<std::string> launchKind;
  std::optional<LightweightIDEReport> lightweightIDE;
  std::optional<BuildAcceleratorReport> buildAccelerator;
  std::vector<OpenIDEDiagnostic> diagnostics;
  bool operator==(const OpenIDEReport&) const = default;

  std::optional<OpenIDEDiagnostic> lightweightIDELaunchProfileSkipWarning() const;
  std::optional<OpenIDEFocusExistingOnlyOutcome> focusExistingOnlyOutcome() const;

  static Decoded<OpenIDEReport> decode(const json::Value& value);
};

namespace OpenIDEFailurePresentation {
// The "IDE Not Found" details when the output holds one of the engine's two refusals of an
// unprovable IDE; nothing otherwise.
std::optional<CommandFailureDetails> compatibleIDENotFoundDetails(std::int32_t exitStatus, std::string_view output);
}  // namespace OpenIDEFailurePresentation

}  // namespace velmora::mac
