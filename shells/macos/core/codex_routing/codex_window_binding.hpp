#pragma once
// Two small decisions about the windows of a running Codex process. Pure functions; any thread.
//
// `CodexDirectNativeWindowBindingValidator`: whether the native window numbers the Accessibility
// interface reports for each window (read twice, between two window-list snapshots) can be trusted
// as a direct binding: stable between the passes, unique, non-zero, and in both snapshots exactly
// the windows carrying the expected name (or, while no window carries it, windows without a name).
//
// `CodexExistingSessionWindowPolicy`: from what each window presents (conversation title, project
// name), whether exactly one window shows the expected session (focus it), none does (open it in
// the running process), or the evidence allows no safe choice. Titles lose leading heavy asterisks
// (U+2731) and surrounding white space; titles and project names compare under case folding.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codex_routing/codex_window_order_matchers.hpp"

namespace velmora::mac {

namespace CodexDirectNativeWindowBindingValidator {
bool isValid(const std::vector<std::uint32_t>& firstDirectWindowIDs,
             const std::vector<std::uint32_t>& secondDirectWindowIDs,
             const std::vector<CodexNativeWindowSequenceCandidate>& nativeWindowsBefore,
             const std::vector<CodexNativeWindowSequenceCandidate>& nativeWindowsAfter,
             const std::string& expectedName);
}

struct CodexWindowPresentationObservation {
  std::string identity;  // the caller's identifier of one observed window, compared exactly
  std::optional<std::string> conversationTitle;
  std::optional<std::string> projectName;
  bool operator==(const CodexWindowPresentationObservation&) const = default;
};

struct CodexExistingSessionWindowDecision {
  enum class Kind { focus, openInExistingProcess, ambiguous };
  Kind kind = Kind::ambiguous;
  std::string identity;  // focus only
  static CodexExistingSessionWindowDecision focus(std::string identity) { return {Kind::focus, std::move(identity)}; }
  static CodexExistingSessionWindowDecision openInExistingProcess() { return {Kind::openInExistingProcess, {}}; }
  static CodexExistingSessionWindowDecision ambiguous() { return {Kind::ambiguous, {}}; }
  bool operator==(const CodexExistingSessionWindowDecision&) const = default;
};

namespace CodexExistingSessionWindowPolicy {
CodexExistingSessionWindowDecision decision(const std::string& expectedConversationTitle,
                                            const std::set<std::string>& expectedProjectNames,
                                            const std::vector<CodexWindowPresentationObservation>& observations);
// The decision for the new observations still focuses exactly `initialIdentity`.
bool revalidatesFocus(const std::string& initialIdentity, const std::string& expectedConversationTitle,
                      const std::set<std::string>& expectedProjectNames,
                      const std::vector<CodexWindowPresentationObservation>& observations);
}  // namespace CodexExistingSessionWindowPolicy

}  // namespace velmora::mac
