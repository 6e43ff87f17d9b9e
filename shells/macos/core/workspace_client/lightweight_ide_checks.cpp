// What a Lightweight IDE report proves about a request (the right project and profile files, a
// coherent tab limit, the wanted end state), the texts shown when it proves less, and the small
// policies of the store's profile update.

#include <set>
#include <string>
#include <utility>

#include "support/project_paths.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"
#include "workspace_client/workspace_reports.hpp"

namespace velmora::mac {

namespace {

using Kind = LightweightIDETabLimitStateKind;
using Status = LightweightIDEStatus;

// An explicit original value must carry its tab limit, and the other kinds must not carry one.
bool isConsistent(const LightweightIDEOriginalState& state) {
  return state.kind == Kind::explicitValue ? state.tabLimit.has_value() : !state.tabLimit.has_value();
}

bool originalAbsentOrConsistent(const LightweightIDEReport& r) { return !r.originalState || isConsistent(*r.originalState); }

// Unlike the confirmed enabled state, a pending one may lack the original state, but one that is
// present must be consistent.
bool isPendingShape(const LightweightIDEReport& r) {
  return r.status == Status::enablePending && r.managed && originalAbsentOrConsistent(r);
}

// Searching resumes after each match in the source, so inserted text is never matched again. The
// pattern must not be empty: it would match at the same position forever.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(text, start);
  text = std::move(out);
}

// Splits at line feeds, carriage returns and the other Unicode line separators.
std::vector<std::string> lines(std::string_view text) {
  // Starting with one empty line keeps back() valid, so empty input gives one empty line and a
  // final line feed leaves an empty last line. Callers skip the empty ones.
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, in which case 0xC2 and 0xE2 would never compare equal. These bytes
    // begin the UTF-8 forms of U+0085 (two bytes) and of U+2028 and U+2029 (three bytes).
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t separator = 0;
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') separator = 1;
    else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) separator = 2;
    else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
      separator = 3;
    if (separator == 0) {
      out.back() += text[i];
      continue;
    }
    out.emplace_back();
    // The loop adds one itself, so a three-byte separator advances by two here.
    i += separator - 1;
  }
  return out;
}

const std::string kEnableHeadline = "Some Lightweight IDE optimizations are not active.";
const std::string kDisableHeadline = "Some Lightweight IDE settings could not be restored.";

}  // namespace

// All four paths are required, and the three beside the root must belong to one profile inside the
// project.
bool LightweightIDEReport::hasExpectedIdentity(std::string_view requestedProjectRoot) const {
  const auto requested = normalizedAbsolutePath(requestedProjectRoot);
  const auto root = normalizedAbsolutePath(projectRoot);
  const auto profile = normalizedAbsolutePath(profileConfigPath);
  const auto settings = normalizedAbsolutePath(settingsPath);
  const auto state = normalizedAbsolutePath(statePath);
  if (!requested || !root || !profile || !settings || !state) return false;
  if (*root != *requested) return false;
  // The reported paths must already be normalized; only the requested root may be spelled
  // differently.
  if (*root != projectRoot || *profile != profileConfigPath || *settings != settingsPath || *state != statePath)
    return false;
  if (!isDescendantOrEqual(*profile, *root)) return false;
  return settingsPath == joinedProjectPath(*profile, "options/ui.lnf.xml") &&
         statePath == joinedProjectPath(*profile, ".velmora-lightweight-ide.json");
}

// Ties the flag to the limit: an explicit limit of 0 must be reported as effective and one of 10
// as not effective. Without an explicit value there may be neither a limit nor an effective flag.
bool LightweightIDEReport::hasConsistentTabLimitState() const {
  if (currentState != Kind::explicitValue) return !currentTabLimit && !effectiveEnabled;
  return currentTabLimit && effectiveEnabled == (*currentTabLimit == 0);
}

bool LightweightIDEReport::confirmsDesiredState(bool desiredEnabled) const {
  // A missing limit does not equal zero, so it cannot pass for one.
  const bool tabLimitZero = currentState == Kind::explicitValue && currentTabLimit == std::uint64_t{0};
  if (desiredEnabled)
    return managed && effectiveEnabled && status == Status::managedEnabled && tabLimitZero && originalState &&
           isConsistent(*originalState);
  // Disabling is proven only when nothing is managed any more and no original state is left in the
  // report.
  if (managed || originalState) return false;
  if (status == Status::disabled) return !effectiveEnabled;
  // A user may have set the limit to zero independently. That still counts as disabled, because
  // the setting is in effect but not managed.
  if (status == Status::unmanagedEnabled) return effectiveEnabled && tabLimitZero;
  return false;
}

// The request, the paths and the tab limit must all fit before the end state counts. A rejected
// report therefore never passes as pending, and confirmation is tried before pending.
LightweightIDEUpdateDisposition LightweightIDEReport::updateDisposition(bool requested, bool dry,
                                                                        std::string_view root) const {
  using D = LightweightIDEUpdateDisposition;
  if (schemaVersion != currentSchemaVersion) return D::rejected;
  if (requestedEnabled != requested) return D::rejected;
  if (dryRun != dry) return D::rejected;
  if (!hasExpectedIdentity(root) || !hasConsistentTabLimitState()) return D::rejected;
  if (confirmsDesiredState(requested)) return D::confirmed;
  return isPendingShape(*this) ? D::pending : D::rejected;
}

namespace {
// Requires requestedEnabled to be absent, so an update's answer cannot serve as an inspection,
// even with a value of false.
bool isCoherentInspection(const LightweightIDEReport& r, std::string_view root) {
  return r.schemaVersion == LightweightIDEReport::currentSchemaVersion && !r.requestedEnabled && !r.dryRun &&
         !r.changed && r.hasExpectedIdentity(root) && r.hasConsistentTabLimitState();
}
}  // namespace

bool LightweightIDEReport::confirmsInspection(bool desiredEnabled, std::string_view root) const {
  return isCoherentInspection(*this, root) && confirmsDesiredState(desiredEnabled);
}

bool LightweightIDEReport::confirmsPendingInspection(bool, std::string_view root) const {
  return isCoherentInspection(*this, root) && isPendingShape(*this);
}

std::string LightweightIDEReport::unconfirmedUpdateMessage() const {
  // Without a requested value the status picks the headline: managedEnabled gives the enabling
  // text, any other status the restoring one.
  const bool requested = requestedEnabled ? *requestedEnabled : status == Status::managedEnabled;
  return LightweightIDEWarningPresentation::message(requested, message);
}

namespace LightweightIDEWarningPresentation {

// Brings real and escaped line breaks to one form, trims each line and drops blank ones.
std::string normalizedDiagnostic(std::string_view text) {
  std::string s(text);
  replaceAll(s, "\r\n", "\n");
  // The longer escape goes first. Replacing the bare escaped line feed before it would leave a
  // stray escaped carriage return at the end of each line.
  replaceAll(s, "\\r\\n", "\n");
  replaceAll(s, "\\n", "\n");
  std::string out;
  for (const auto& line : lines(s)) {
    const auto trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += '\n';
    out += trimmed;
  }
  return out;
}

// An empty result means the diagnostic says nothing beyond the headline. Stripping the headline
// here, and bullets below, lets an already formatted message pass through again without doubling
// either.
std::vector<std::string> diagnosticItems(std::string_view diagnostic, std::string_view headline) {
  std::string rest = normalizedDiagnostic(diagnostic);
  if (rest == headline) return {};
  if (rest.starts_with(headline)) rest = std::string(text::trim(std::string_view(rest).substr(headline.size())));
  if (rest.empty()) return {};
  const std::string lower = unicode::lowercased(rest);
  // All three fragments must occur, in any letter case, before the raw error gives way to fixed
  // advice. The rest of the diagnostic is then dropped.
  if (lower.find("cannot configure the approved inspection allowlist") != std::string::npos &&
      lower.find("project inspection-profile directory") != std::string::npos &&
      lower.find("is missing") != std::string::npos) {
    return {"Inspection allowlist could not be configured.", "Missing folder: .idea/inspectionProfiles.",
            "In IntelliJ, create or select a project inspection profile under Settings > Editor > Inspections, "
            "then retry."};
  }
  std::vector<std::string> items;
  std::set<std::string> seen;
  for (const auto& raw : lines(rest)) {
    std::string_view line = text::trim(raw);
    // The bullet takes three bytes in UTF-8, hence the 3; the dash and its space take two.
    if (line.starts_with("\u2022")) line = text::trim(line.substr(3));
    else if (line.starts_with("- ")) line = text::trim(line.substr(2));
    if (line.empty()) continue;
    // Duplicates are found regardless of letter case, and the first spelling and position are
    // kept: "Foo", "bar", "foo" gives "Foo", "bar".
    if (!seen.insert(unicode::lowercased(line)).second) continue;
    items.emplace_back(line);
  }
  return items;
}

std::string message(bool requestedEnabled, std::string_view diagnostic) {
  const std::string& headline = requestedEnabled ? kEnableHeadline : kDisableHeadline;
  const auto items = diagnosticItems(diagnostic, headline);
  if (items.empty()) return headline;
  // This line feed and the one before each item leave a blank line between the headline and the
  // first bullet, and none between items.
  std::string out = headline + "\n";
  for (const auto& item : items) out += "\n\u2022 " + item;
  return out;
}

std::optional<std::string> message(const LightweightIDEReport& report, bool desiredEnabled,
                                   std::string_view projectRoot) {
  if (report.confirmsInspection(desiredEnabled, projectRoot)) return std::nullopt;
  return message(desiredEnabled, report.message);
}

// Failures without output of their own get a fixed sentence. The two that carry text show it
// cleaned up, with a fallback sentence when nothing remains.
std::string diagnostic(const EngineCallError& error) {
  if (const auto* engine = std::get_if<EngineCommandError>(&error)) {
    if (engine->as<EngineCommandError::BinaryNotFound>()) return "The Velmora helper could not be found.";
    if (engine->as<EngineCommandError::BinaryNotExecutable>()) return "The Velmora helper is not executable.";
    if (engine->as<EngineCommandError::InvalidWorkingDirectory>()) return "The project folder is unavailable.";
    if (engine->as<EngineCommandError::InvalidCooperativeCancellationFile>())
      return "The Lightweight IDE cancellation marker is invalid.";
    if (const auto* write = engine->as<EngineCommandError::StandardInputWriteFailed>()) {
      auto text = normalizedDiagnostic(write->description);
      return text.empty() ? "The Lightweight IDE request could not be delivered." : text;
    }
    if (const auto* exit = engine->as<EngineCommandError::NonZeroExit>()) {
      auto text = normalizedDiagnostic(exit->stderr);
      return text.empty() ? "The Lightweight IDE helper exited with status " + std::to_string(exit->status) +
                                " without diagnostic output."
                          : text;
    }
    if (engine->as<EngineCommandError::TimedOut>()) return "The Lightweight IDE helper timed out.";
  }
  // Reached by other error types and also by engine errors that none of the tests above matched.
  return normalizedDiagnostic(describe(error));
}

}  // namespace LightweightIDEWarningPresentation

namespace LightweightIDEVCSLogIndex {

// Takes the first component of a build number: "IC-241.14494.240" and "241.14494.240" both give
// "241". Another prefix, as in "IU-241.14494.240", gives none, and so do fewer than three
// components.
std::optional<std::string> buildFamily(const std::optional<std::string>& buildNumber) {
  if (!buildNumber) return std::nullopt;
  std::string_view text = text::trim(*buildNumber);
  if (text.empty()) return std::nullopt;
  if (text.starts_with("IC-")) text.remove_prefix(3);
  else if (text.find('-') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> components;
  // Empty components are kept on purpose: "241..5" splits into "241", "" and "5", and the digit
  // check below then refuses it.
  for (std::size_t start = 0;;) {
    const auto dot = text.find('.', start);
    components.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (components.size() < 3) return std::nullopt;
  for (const auto c : components) {
    if (c.empty() || c.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  }
  return std::string(components.front());
}

// Only the exact families 241 and 223 have a known setting. A neighbour such as 242, or an
// unreadable build number, is unavailable rather than matched to the nearest.
LightweightIDEVCSLogIndexSetting setting(const std::optional<std::string>& discoveredBuildNumber) {
  const auto family = buildFamily(discoveredBuildNumber);
  if (family == "241") return LightweightIDEVCSLogIndexSetting::vcsLogIndexEnable;
  if (family == "223") return LightweightIDEVCSLogIndexSetting::legacyVCSLogIndexGit;
  return LightweightIDEVCSLogIndexSetting::unavailable;
}

// Both entries turn the index off; only the key differs. No value means there is no entry to
// write.
std::optional<std::string> registryEntry(LightweightIDEVCSLogIndexSetting setting) {
  switch (setting) {
    case LightweightIDEVCSLogIndexSetting::vcsLogIndexEnable:
      return "vcs.log.index.enable=false";
    case LightweightIDEVCSLogIndexSetting::legacyVCSLogIndexGit:
      return "vcs.log.index.git=false";
    case LightweightIDEVCSLogIndexSetting::unavailable:
      break;
  }
  return std::nullopt;
}

}  // namespace LightweightIDEVCSLogIndex

bool LightweightIDEUpdateFollowUpPolicy::shouldOpenIDE(LightweightIDEUpdateDisposition disposition,
                                                       bool requestedEnabled, bool dryRun, bool explicitUserToggle) {
  // Pending alone is not enough: the disposition can also be pending for a disable request, so the
  // wanted value is tested separately, and a background update never opens the IDE.
  return disposition == LightweightIDEUpdateDisposition::pending && requestedEnabled && !dryRun && explicitUserToggle;
}

// The results are filled by position, so their order must follow the struct's fields. The second
// is set only for a real successful run; the third is set for all outcomes but cancellation, which
// alone sets the fourth.
LightweightIDEUpdateTerminalEffects LightweightIDEUpdateTerminalPolicy::effects(
    LightweightIDEUpdateTermination termination, bool dryRun) {
  using T = LightweightIDEUpdateTermination;
  switch (termination) {
    case T::success:
      return {false, !dryRun, true, false};
    case T::pending:
      return {dryRun, false, true, false};
    case T::failure:
      return {!dryRun, false, true, false};
    case T::cancellation:
      return {!dryRun, false, false, true};
  }
  return {};
}

bool LightweightIDEOperationCoordination::permitsIDEOpen(bool isProfileUpdateRunning) {
  return !isProfileUpdateRunning;
}

// Counterpart of permitsIDEOpen: together they keep a profile update and an IDE session from
// overlapping, provided callers ask before starting either.
bool LightweightIDEOperationCoordination::permitsProfileUpdate(bool isIDEOpen, bool isOpeningIDE, bool isClosingIDE) {
  return !isIDEOpen && !isOpeningIDE && !isClosingIDE;
}

}  // namespace velmora::mac
