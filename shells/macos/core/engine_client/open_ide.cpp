/*
 * Reads the engine's report on opening an IDE and draws conclusions from its launch kind and
 * diagnostic codes, giving no answer when they do not fit a known case. Separately, it recognises
 * in the output of a failed run that no compatible IDE was found and builds the failure details
 * for it.
 */
#include "engine_client/open_ide.hpp"

#include "error/result.hpp"
#include "runner/output_retention.hpp"
#include "support/decoding_fields.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

Decoded<OpenIDEDiagnostic> decodeDiagnostic(const Value& value) {
  using R = OpenIDEDiagnostic;
  static const auto kTable = decoding::table<R>(
      "OpenIDEDiagnostic", decoding::required("severity", &R::severity, string),
      decoding::required("code", &R::code, string), decoding::required("message", &R::message, string),
      decoding::optional("source", &R::source, string));
  return kTable.decode(value);
}

}  // namespace

Decoded<OpenIDEReport> OpenIDEReport::decode(const Value& value) {
  using R = OpenIDEReport;
  static const auto kTable = decoding::table<R>(
      "OpenIDEReport", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("dry_run", &R::dryRun, boolean), decoding::required("launched", &R::launched, boolean),
      decoding::required("project_root", &R::projectRoot, string),
      decoding::optional("ide_app_path", &R::ideAppPath, string),
      decoding::optional("launch_kind", &R::launchKind, string),
      decoding::optional("lightweight_ide", &R::lightweightIDE, LightweightIDEReport::decode),
      decoding::optional("build_accelerator", &R::buildAccelerator, BuildAcceleratorReport::decode),
      decoding::orDefault("diagnostics", &R::diagnostics, decoding::listOf(decodeDiagnostic)));
  return kTable.decode(value);
}

std::optional<OpenIDEDiagnostic> OpenIDEReport::lightweightIDELaunchProfileSkipWarning() const {
  for (const auto& d : diagnostics) {
    // The first matching diagnostic wins, and the caller gets a copy that does not depend on the
    // report.
    if (d.code == "lightweight_ide_launch_profile_skipped") return d;
  }
  return std::nullopt;
}

// An absent launch kind compares unequal to both texts, so it leads to no outcome.
std::optional<OpenIDEFocusExistingOnlyOutcome> OpenIDEReport::focusExistingOnlyOutcome() const {
  if (launched) {
    if (launchKind == "activate_existing_ide") return OpenIDEFocusExistingOnlyOutcome::focused;
    return std::nullopt;
  }
  if (launchKind != "existing_ide_unavailable") return std::nullopt;
  // The launch kind alone is not enough: a diagnostic with the same code must confirm it before
  // the IDE counts as unavailable.
  for (const auto& d : diagnostics) {
    if (d.code == "existing_ide_unavailable") return OpenIDEFocusExistingOnlyOutcome::unavailable;
  }
  return std::nullopt;
}

std::optional<CommandFailureDetails> OpenIDEFailurePresentation::compatibleIDENotFoundDetails(std::int32_t exitStatus,
                                                                                              std::string_view output) {
  const std::string normalized(text::trim(CommandFailureDetails::normalizedLineBreaks(output)));
  // The lower-case copy serves the search only, so the phrases below must be written in lower
  // case. The details keep the normalized text with its original capitals.
  const std::string lower = unicode::lowercased(normalized);
  // Either phrase is sufficient; other output gives nothing, which leaves the failure to the
  // caller.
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
