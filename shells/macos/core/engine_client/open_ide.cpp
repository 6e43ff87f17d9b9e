#include "engine_client/open_ide.hpp"

#include "error/result.hpp"
#include "runner/output_retention.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

Decoded<OpenIDEDiagnostic> decodeDiagnostic(const Value& value) {
  const auto k = TRY(Keyed::open(value, "OpenIDEDiagnostic"));
  OpenIDEDiagnostic out;
  out.severity = TRY(k.required("severity", string));
  out.code = TRY(k.required("code", string));
  out.message = TRY(k.required("message", string));
  out.source = TRY(k.optional("source", string));
  return out;
}

}  // namespace

Decoded<OpenIDEReport> OpenIDEReport::decode(const Value& value) {
  const auto k = TRY(Keyed::open(value, "OpenIDEReport"));
  OpenIDEReport out;
  out.schemaVersion = TRY(k.required("schema_version", string));
  out.dryRun = TRY(k.required("dry_run", boolean));
  out.launched = TRY(k.required("launched", boolean));
  out.projectRoot = TRY(k.required("project_root", string));
  out.ideAppPath = TRY(k.optional("ide_app_path", string));
  out.launchKind = TRY(k.optional("launch_kind", string));
  out.lightweightIDE = TRY(k.optional("lightweight_ide", LightweightIDEReport::decode));
  out.buildAccelerator = TRY(k.optional("build_accelerator", BuildAcceleratorReport::decode));
  out.diagnostics = TRY(k.orDefault("diagnostics", [](const Value& v) { return list(v, decodeDiagnostic); }, {}));
  return out;
}

std::optional<OpenIDEDiagnostic> OpenIDEReport::lightweightIDELaunchProfileSkipWarning() const {
  for (const auto& d : diagnostics) {
    if (d.code == "lightweight_ide_launch_profile_skipped") return d;
  }
  return std::nullopt;
}

std::optional<OpenIDEFocusExistingOnlyOutcome> OpenIDEReport::focusExistingOnlyOutcome() const {
  if (launched) {
    if (launchKind == "activate_existing_ide") return OpenIDEFocusExistingOnlyOutcome::focused;
    return std::nullopt;
  }
  if (launchKind != "existing_ide_unavailable") return std::nullopt;
  for (const auto& d : diagnostics) {
    if (d.code == "existing_ide_unavailable") return OpenIDEFocusExistingOnlyOutcome::unavailable;
  }
  return std::nullopt;
}

std::optional<CommandFailureDetails> OpenIDEFailurePresentation::compatibleIDENotFoundDetails(std::int32_t exitStatus,
                                                                                              std::string_view output) {
  const std::string normalized(text::trim(CommandFailureDetails::normalizedLineBreaks(output)));
  const std::string lower = unicode::lowercased(normalized);
  if (lower.find("without --ide-app-path or project idea_home/studio compatibility evidence") == std::string::npos &&
      lower.find("no verified installed intellij idea matches the project studio compatibility metadata") ==
          std::string::npos) {
    return std::nullopt;
  }
  return CommandFailureDetails("IDE Not Found", exitStatus, "A compatible IDE could not be found for this project.",
                               {"Velmora could not verify an installed IDE compatible with this project."},
                               CommandOutputRetention::bounded(normalized));
}

}  // namespace velmora::mac
