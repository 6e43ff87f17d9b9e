/*
 * Decides whether window numbers read directly from the Accessibility side may be used as a
 * binding, and which window, if one can be singled out, already shows an expected session. The
 * validator first compares the two direct readings, then puts the numbers through the same content
 * check against the snapshot before and the one after. The session policy normalizes both sides,
 * looks for exactly one match, and is simply run again on new observations to confirm an earlier
 * choice. No state is kept between calls.
 */
#include "codex_routing/codex_window_binding.hpp"

#include <algorithm>

#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

namespace F = CodexWindowFrames;

bool directWindowIDsAreExactContent(const std::set<std::uint32_t>& direct,
                                    const std::vector<CodexNativeWindowSequenceCandidate>& natives,
                                    const std::string& expectedName) {
  // An empty snapshot proves nothing. A zero number, a frame without positive finite size, or a
  // repeated number discredits the whole snapshot, even when that window is not among the direct
  // ones.
  if (natives.empty()) return false;
  std::set<std::uint32_t> numbers;
  for (const auto& native : natives)
    if (native.windowID == 0 || !F::isUsable(native.frame, true) || !numbers.insert(native.windowID).second)
      return false;
  // std::includes needs both ranges sorted, which std::set iteration provides.
  if (!std::includes(numbers.begin(), numbers.end(), direct.begin(), direct.end())) return false;
  std::set<std::uint32_t> named;
  for (const auto& native : natives)
    if (native.name == expectedName) named.insert(native.windowID);
  // Once a window carries the expected name, the named set must equal the direct set: direct {7,
  // 9} with only 7 named fails, even if 9 has no name. With no such window, 7 and 9 pass only
  // while both names are absent or blank.
  if (!named.empty()) return named == direct;
  return std::all_of(natives.begin(), natives.end(), [&](const CodexNativeWindowSequenceCandidate& native) {
    return !direct.contains(native.windowID) || !native.name || F::isBlank(*native.name);
  });
}

// Trims again after each asterisk, so "✱ ✱ Fix" becomes "fix". A title made only of asterisks and
// white space ends up empty, which the caller treats as no evidence.
std::string normalizedConversationTitle(const std::string& title) {
  std::string_view rest = text::trim(title);
  static constexpr std::string_view kHeavyAsterisk = "\u2731";
  while (rest.starts_with(kHeavyAsterisk)) rest = text::trim(rest.substr(kHeavyAsterisk.size()));
  return unicode::caseFolded(rest);
}

std::string normalizedProjectName(const std::string& name) { return unicode::caseFolded(text::trim(name)); }

}  // namespace

bool CodexDirectNativeWindowBindingValidator::isValid(const std::vector<std::uint32_t>& firstDirectWindowIDs,
                                                      const std::vector<std::uint32_t>& secondDirectWindowIDs,
                                                      const std::vector<CodexNativeWindowSequenceCandidate>& before,
                                                      const std::vector<CodexNativeWindowSequenceCandidate>& after,
                                                      const std::string& expectedName) {
  // The vectors are compared element by element, so the same numbers in another order also fail.
  if (firstDirectWindowIDs.empty() || firstDirectWindowIDs != secondDirectWindowIDs) return false;
  const std::set<std::uint32_t> direct(firstDirectWindowIDs.begin(), firstDirectWindowIDs.end());
  // A repeat shrinks the set: {5, 5} gives one element against two readings.
  if (direct.size() != firstDirectWindowIDs.size() || direct.contains(0)) return false;
  if (!F::isTrimmedNonEmpty(expectedName)) return false;
  return directWindowIDsAreExactContent(direct, before, expectedName) &&
         directWindowIDsAreExactContent(direct, after, expectedName);
}

CodexExistingSessionWindowDecision CodexExistingSessionWindowPolicy::decision(
    const std::string& expectedConversationTitle, const std::set<std::string>& expectedProjectNames,
    const std::vector<CodexWindowPresentationObservation>& observations) {
  using Decision = CodexExistingSessionWindowDecision;
  const auto title = normalizedConversationTitle(expectedConversationTitle);
  std::set<std::string> projects;
  for (const auto& name : expectedProjectNames)
    if (auto normalized = normalizedProjectName(name); !normalized.empty()) projects.insert(std::move(normalized));
  // Blank project names were dropped above. With no title or no project left there is nothing to
  // compare, so the answer is ambiguous and not "open".
  if (title.empty() || projects.empty()) return Decision::ambiguous();
  // The decision names a window by its identity alone, so a repeated identity makes every answer
  // ambiguous, even if neither of the repeated windows matches.
  std::set<std::string> identities;
  for (const auto& observation : observations)
    if (!identities.insert(observation.identity).second) return Decision::ambiguous();
  const CodexWindowPresentationObservation* match = nullptr;
  for (const auto& observation : observations) {
    // An observation lacking either text is passed over: it neither matches nor blocks another
    // window's match.
    if (!observation.conversationTitle || !observation.projectName) continue;
    const auto project = normalizedProjectName(*observation.projectName);
    if (normalizedConversationTitle(*observation.conversationTitle) != title || project.empty() ||
        !projects.contains(project))
      continue;
    // The scan goes on after the first match, because a second one must turn the answer into
    // ambiguous.
    if (match) return Decision::ambiguous();
    match = &observation;
  }
  return match ? Decision::focus(match->identity) : Decision::openInExistingProcess();
}

bool CodexExistingSessionWindowPolicy::revalidatesFocus(const std::string& initialIdentity,
                                                        const std::string& expectedConversationTitle,
                                                        const std::set<std::string>& expectedProjectNames,
                                                        const std::vector<CodexWindowPresentationObservation>& observations) {
  // Equality covers both kind and identity, so a match that moved to another window fails just
  // like an ambiguous result.
  return decision(expectedConversationTitle, expectedProjectNames, observations) ==
         CodexExistingSessionWindowDecision::focus(initialIdentity);
}

}  // namespace velmora::mac
