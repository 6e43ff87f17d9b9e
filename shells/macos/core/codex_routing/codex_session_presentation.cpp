/*
 * Works out how Codex sessions are matched to projects, given a state, ordered, numbered and
 * fitted into a rail, and keeps the progress of session creation per project. Project paths pass
 * through one of two forms: a link-resolved one for comparing and as the key of the creation
 * state, and a textual one for the new-session URL and project name. States are computed from
 * times the caller passes in, so they change with `now` and need asking again. The two stored
 * switches share one tolerant reader.
 */
#include "codex_routing/codex_session_presentation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <variant>

#include "codex_routing/codex_paths.hpp"
#include "platform/user_defaults.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

namespace P = CodexSessionPresentation;

bool isBlank(std::string_view text) { return text::trim(text).empty(); }

// The leading "/" is tested before normalizing, because normalizing would turn a relative path
// into an absolute one under the current directory. "/" itself is refused, since it has no last
// component to serve as a project name.
std::optional<std::string> normalizedAbsoluteProjectPath(std::string_view path) {
  if (!CodexPaths::expandingTilde(path).starts_with("/")) return std::nullopt;
  auto normalized = P::normalizedProjectPath(path);
  if (!normalized || *normalized == "/") return std::nullopt;
  return normalized;
}

// A query value as URL components write it: everything outside the characters a query allows
// percent-encoded, and "&" and "=" too, so the value stays one query item.
std::string encodedQueryValue(std::string_view value) {
  // "%" is not in the set, so a literal percent sign becomes "%25" and can't be read as an escape.
  static constexpr std::string_view allowed = "-._~!$'()*+,;:@/?";
  std::string out;
  // Bytes are taken as unsigned so that the shifts below give indexes 0 to 15. A UTF-8 "é" (C3 A9)
  // becomes "%C3%A9".
  for (const unsigned char c : value) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       allowed.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

bool isFresh(P::Date lastActivityAt, P::Date now) {
  const auto age = now - lastActivityAt;
  // Activity dated after `now` has a negative age and is not fresh; an age of exactly the interval
  // still is.
  return age >= P::Date::duration::zero() && age <= P::activeFreshnessInterval;
}

// Stored switches: a Boolean (a number 0 or 1 is one, as the defaults store bridges it), or a text
// that says yes or no; anything else is the default.
bool loadSwitch(const UserDefaults& defaults, const char* key, bool defaultValue) {
  const auto value = defaults.object(key);
  if (!value) return defaultValue;
  if (const auto* flag = std::get_if<bool>(&*value)) return *flag;
  if (const auto* number = std::get_if<std::int64_t>(&*value)) return *number == 0 || *number == 1 ? *number == 1 : defaultValue;
  if (const auto* number = std::get_if<double>(&*value)) return *number == 0 || *number == 1 ? *number == 1 : defaultValue;
  if (const auto* stored = std::get_if<std::string>(&*value)) {
    // Trimming and lowercasing let " Yes " count as yes, while a text such as "maybe" falls
    // through to the default.
    const auto word = text::ascii_lower(text::trim(*stored));
    if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
    if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  }
  return defaultValue;
}

}  // namespace

std::optional<std::string> CodexSessionPresentation::canonicalProjectPathForMatching(std::string_view path) {
  if (isBlank(path)) return std::nullopt;
  const auto expanded = CodexPaths::expandingTilde(path);
  if (!expanded.starts_with("/")) return std::nullopt;
  // Resolving links makes two spellings of one folder compare equal, at the cost of reading the
  // file system on each call.
  return CodexPaths::resolved(expanded);
}

std::optional<std::string> CodexSessionPresentation::normalizedProjectPath(std::string_view path) {
  if (isBlank(path)) return std::nullopt;
  // Unlike the matching form, this one accepts a relative path, taken from the current directory,
  // and leaves symbolic links as written.
  return CodexPaths::standardized(CodexPaths::expandingTilde(path));
}

std::optional<std::string> CodexSessionPresentation::newSessionURL(std::string_view projectRoot) {
  const auto root = normalizedAbsoluteProjectPath(projectRoot);
  if (!root) return std::nullopt;
  return "codex://threads/new?path=" + encodedQueryValue(*root);
}

std::optional<std::string> CodexSessionPresentation::newSessionProjectName(std::string_view projectRoot) {
  const auto root = normalizedAbsoluteProjectPath(projectRoot);
  if (!root) return std::nullopt;
  // Trailing slashes are already gone, so the text after the last one is the folder's name:
  // "/work/app/" gives "app".
  auto name = root->substr(root->rfind('/') + 1);
  if (name.empty()) return std::nullopt;
  return name;
}

bool CodexSessionPresentation::isExactProjectControlText(std::string_view text, std::string_view expectedProjectName) {
  // An empty name would otherwise match the bare prefix "Project: ".
  if (expectedProjectName.empty()) return false;
  for (const std::string_view prefix : {std::string_view("Change project: "), std::string_view("Project: ")})
    if (text.size() == prefix.size() + expectedProjectName.size() && text.starts_with(prefix) &&
        text.ends_with(expectedProjectName))
      return true;
  return false;
}

// The last lifecycle event outweighs activity evidence, which counts just when there is no event.
// A started task still needs fresh activity, so one that has gone silent turns inactive, while a
// completed task stays completed at any age.
CodexSessionState CodexSessionPresentation::state(std::optional<CodexSessionLifecycleEvent> lastLifecycleEvent,
                                                  bool hasActivityEvidence, Date lastActivityAt, Date now) {
  const bool fresh = isFresh(lastActivityAt, now);
  if (!lastLifecycleEvent) return hasActivityEvidence && fresh ? CodexSessionState::active : CodexSessionState::inactive;
  switch (*lastLifecycleEvent) {
    case CodexSessionLifecycleEvent::taskStarted:
      return fresh ? CodexSessionState::active : CodexSessionState::inactive;
    case CodexSessionLifecycleEvent::taskComplete:
      return CodexSessionState::completed;
    case CodexSessionLifecycleEvent::turnAborted:
      break;
  }
  return CodexSessionState::inactive;
}

CodexSessionState CodexSessionPresentation::presentationState(const CodexSessionSummary& session,
                                                              std::optional<Date> acknowledgedCompletionAt, Date now) {
  switch (session.state) {
    case CodexSessionState::inactive:
      return CodexSessionState::inactive;
    case CodexSessionState::active:
      return isFresh(session.lastActivityAt, now) ? CodexSessionState::active : CodexSessionState::inactive;
    case CodexSessionState::recentlyCompleted:
    case CodexSessionState::completed:
      break;
  }
  // Without a recorded completion time, the last activity stands in for it.
  const auto completion = session.completionAt.value_or(session.lastActivityAt);
  const auto age = now - completion;
  // The highlight ends at exactly the interval, and a completion dated after `now` is treated as
  // old.
  const bool old = age < Date::duration::zero() || age >= recentCompletionHighlightInterval;
  // An acknowledgement covers completions up to its own time, so a later completion of the same
  // session is highlighted again.
  const bool acknowledged = acknowledgedCompletionAt && *acknowledgedCompletionAt >= completion;
  return old || acknowledged ? CodexSessionState::completed : CodexSessionState::recentlyCompleted;
}

std::vector<CodexSessionSummary> CodexSessionPresentation::sorted(std::vector<CodexSessionSummary> sessions) {
  // Newest first, undated sessions last, and the id settles ties so the order doesn't depend on
  // the input. With a made on day 1, c on day 2 and b undated, the result is c, a, b.
  std::stable_sort(sessions.begin(), sessions.end(), [](const CodexSessionSummary& a, const CodexSessionSummary& b) {
    if (a.createdAt && b.createdAt && *a.createdAt != *b.createdAt) return *a.createdAt > *b.createdAt;
    if (a.createdAt.has_value() != b.createdAt.has_value()) return a.createdAt.has_value();
    return a.id < b.id;
  });
  return sessions;
}

std::string CodexSessionPresentation::normalizedTitle(const std::optional<std::string>& title) {
  const auto trimmed = title ? text::trim(*title) : std::string_view();
  return trimmed.empty() ? untitledSessionTitle : std::string(trimmed);
}

// Both sides are resolved before comparing, and one matching root is enough. An unusable path on
// either side matches nothing.
bool CodexSessionSummary::belongs(std::string_view toProjectRoot) const {
  const auto project = CodexSessionPresentation::canonicalProjectPathForMatching(toProjectRoot);
  if (!project) return false;
  return std::any_of(projectRoots.begin(), projectRoots.end(), [&](const std::string& root) {
    const auto path = CodexSessionPresentation::canonicalProjectPathForMatching(root);
    if (!path) return false;
    // The root folder needs its own case: the prefix built below would be "//", which an ordinary
    // path doesn't start with.
    if (*project == "/") return true;
    // The added slash keeps the match on whole components: "/work/app" contains "/work/app/ui" but
    // not "/work/app2".
    return *path == *project || path->starts_with(*project + "/");
  });
}

std::int64_t CodexOverviewRailPresentation::sessionSlotCapacity(double availableHeight, double cellSize,
                                                                double spacing) {
  if (!std::isfinite(availableHeight) || availableHeight < 0 || !std::isfinite(cellSize) || cellSize <= 0 ||
      !std::isfinite(spacing) || spacing < 0)
    return 0;
  // One cell is set aside before dividing, and each slot then costs a cell plus its spacing.
  // Height 100, cell 20 and spacing 5 give 80 / 25 = 3.2, so 3 slots.
  const double slots = std::floor((availableHeight - cellSize) / (cellSize + spacing));
  if (slots <= 0) return 0;
  // The constant is 2^63, the first double too large for the result type; converting it would be
  // undefined, so the result is capped.
  if (slots >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(slots);
}

std::vector<std::string> CodexOverviewRailPresentation::Layout::visibleSessionIDs() const {
  std::vector<std::string> ids;
  for (const auto& session : visibleSessions) ids.push_back(session.id);
  return ids;
}

CodexOverviewRailPresentation::Layout CodexOverviewRailPresentation::layout(
    const std::vector<CodexSessionSummary>& sessions, std::int64_t capacity) {
  // Clamped first, because the unsigned comparison below would read a negative capacity as a huge
  // one and show every session.
  capacity = std::max<std::int64_t>(capacity, 0);
  Layout out;
  out.sessionSlotCapacity = capacity;
  if (static_cast<std::uint64_t>(sessions.size()) <= static_cast<std::uint64_t>(capacity)) {
    out.visibleSessions = sessions;
    return out;
  }
  // Handled before the subtraction below, which would give -1 here.
  if (capacity == 0) {
    out.hiddenSessions = sessions;
    return out;
  }
  // The last slot is given up for the overflow mark: 5 sessions with capacity 3 show 2 and hide 3.
  const auto shown = static_cast<std::size_t>(capacity - 1);
  out.visibleSessions.assign(sessions.begin(), sessions.begin() + static_cast<std::ptrdiff_t>(shown));
  out.hiddenSessions.assign(sessions.begin() + static_cast<std::ptrdiff_t>(shown), sessions.end());
  out.showsOverflow = true;
  return out;
}

void CodexSessionOrdinalRegistry::update(const std::vector<CodexSessionSummary>& sessions) {
  std::vector<const CodexSessionSummary*> ordered;
  for (const auto& session : sessions) ordered.push_back(&session);
  // Oldest first, the reverse of `sorted` for dated sessions, so that sessions first seen in the
  // same update are numbered by age.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    if (a->createdAt && b->createdAt && *a->createdAt != *b->createdAt) return *a->createdAt < *b->createdAt;
    if (a->createdAt.has_value() != b->createdAt.has_value()) return a->createdAt.has_value();
    return a->id < b->id;
  });
  std::set<std::string> listed;
  for (const auto* session : ordered) {
    listed.insert(session->id);
    // A listed session keeps its number across updates, even when an older one turns up later and
    // gets a higher number.
    if (!ordinalsBySessionID_.contains(session->id)) ordinalsBySessionID_[session->id] = nextOrdinal_++;
  }
  // Numbers of dropped sessions are not handed out again, as the counter just rises; a session
  // that returns gets a new one.
  std::erase_if(ordinalsBySessionID_, [&](const auto& item) { return !listed.contains(item.first); });
}

std::optional<int> CodexSessionOrdinalRegistry::ordinal(const std::string& sessionID) const {
  const auto it = ordinalsBySessionID_.find(sessionID);
  if (it == ordinalsBySessionID_.end()) return std::nullopt;
  return it->second;
}

bool CodexSessionCreationState::begin(std::string_view projectRoot) {
  const auto root = CodexSessionPresentation::canonicalProjectPathForMatching(projectRoot);
  if (!root) return false;
  // Creates the entry on first use or reuses the one a failed attempt left. Keying by the resolved
  // path makes a second `begin` through a link to the same folder return false.
  auto& entry = statesByCanonicalProjectRoot_[*root];
  if (entry.isCreating) return false;
  entry.isCreating = true;
  return true;
}

void CodexSessionCreationState::finish(std::string_view projectRoot, bool succeeded) {
  const auto root = CodexSessionPresentation::canonicalProjectPathForMatching(projectRoot);
  if (!root) return;
  const auto it = statesByCanonicalProjectRoot_.find(*root);
  // A `finish` without a running `begin` changes nothing, so a repeated call can't replace the
  // recorded result.
  if (it == statesByCanonicalProjectRoot_.end() || !it->second.isCreating) return;
  if (succeeded) {
    // Success removes the entry, and any earlier failure message with it.
    statesByCanonicalProjectRoot_.erase(it);
    return;
  }
  // The entry stays so that `failureMessage` can find it, with the creating flag cleared so that
  // `begin` accepts a retry.
  it->second = {false, genericFailureMessage};
}

bool CodexSessionCreationState::isCreating(std::string_view projectRoot) const {
  const auto root = CodexSessionPresentation::canonicalProjectPathForMatching(projectRoot);
  if (!root) return false;
  const auto it = statesByCanonicalProjectRoot_.find(*root);
  return it != statesByCanonicalProjectRoot_.end() && it->second.isCreating;
}

std::optional<std::string> CodexSessionCreationState::failureMessage(std::string_view projectRoot) const {
  const auto root = CodexSessionPresentation::canonicalProjectPathForMatching(projectRoot);
  if (!root) return std::nullopt;
  const auto it = statesByCanonicalProjectRoot_.find(*root);
  if (it == statesByCanonicalProjectRoot_.end()) return std::nullopt;
  return it->second.failureMessage;
}

bool CodexOverviewShortcutsPreference::load(const UserDefaults& from) {
  return loadSwitch(from, userDefaultsKey, defaultValue);
}

void CodexOverviewShortcutsPreference::persist(bool value, UserDefaults& to) { (void)to.set(userDefaultsKey, value); }

bool CodexAutomationThreadPreference::load(const UserDefaults& from) {
  return loadSwitch(from, userDefaultsKey, defaultValue);
}

void CodexAutomationThreadPreference::persist(bool value, UserDefaults& to) { (void)to.set(userDefaultsKey, value); }

std::vector<std::string> CodexAutomationThreadPreference::includedNormalizedThreadSources(bool showsAutomationThreads) {
  if (showsAutomationThreads) return {"user", "automation"};
  return {"user"};
}

bool CodexAutomationThreadPreference::includes(const std::optional<std::string>& threadSource,
                                               bool showsAutomationThreads) {
  // A missing or blank source is included whatever the switch says. Other sources must be listed:
  // " Automation " passes with the switch on, and an unlisted word fails either way.
  if (!threadSource || isBlank(*threadSource)) return true;
  const auto source = text::ascii_lower(text::trim(*threadSource));
  const auto included = includedNormalizedThreadSources(showsAutomationThreads);
  return std::find(included.begin(), included.end(), source) != included.end();
}

bool CodexAutomationThreadPreference::isAutomation(const std::optional<std::string>& threadSource) {
  return threadSource && text::ascii_lower(text::trim(*threadSource)) == "automation";
}

// Relies on the flag stored in the summary instead of reading a source text again.
bool CodexAutomationThreadPreference::includes(const CodexSessionSummary& session, bool showsAutomationThreads) {
  return showsAutomationThreads || !session.isAutomationThread;
}

}  // namespace velmora::mac
