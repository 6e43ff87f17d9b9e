#pragma once
// The Codex sessions an overview card's rail lists: the session record and the pure rules that turn
// it into what the user sees (which project a session belongs to, its shown state, the listing
// order, the title of an untitled session, the address and project name that open a new session),
// the folder form every comparison of Codex folders uses, how many session cells fit beside a card,
// which sessions are visible or behind the overflow button, the small numbers that label each
// session for as long as it stays listed, the per-project state of a new-session request, and the
// two switches of the Codex overview with the thread-source rule the session reader applies.
// Pure functions (the path forms read the file system only to resolve links); any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::mac {

class UserDefaults;

enum class CodexSessionState { active, recentlyCompleted, completed, inactive };

// The last lifecycle event seen in a session's rollout.
enum class CodexSessionLifecycleEvent { taskStarted, taskComplete, turnAborted };

struct CodexSessionSummary {
  using Date = std::chrono::system_clock::time_point;
  std::string id;  // the Codex thread id
  std::string title;
  std::optional<Date> createdAt;
  Date lastActivityAt;
  CodexSessionState state = CodexSessionState::inactive;  // derived when the session was read
  std::vector<std::string> projectRoots;                  // the thread's working folders
  std::optional<Date> completionAt;                       // when its last task completed
  bool isAutomationThread = false;                        // started by an automation, not the user
  // Whether one of its folders is the project's folder or lies inside it (never a parent of it).
  bool belongs(std::string_view toProjectRoot) const;
  bool operator==(const CodexSessionSummary&) const = default;
};

namespace CodexSessionPresentation {
using Date = CodexSessionSummary::Date;
inline constexpr std::chrono::seconds historyInterval{172'800};                 // 48 hours read back
inline constexpr std::chrono::seconds activeFreshnessInterval{300};             // active while this fresh
inline constexpr std::chrono::seconds recentCompletionHighlightInterval{3600};  // highlighted this long
inline constexpr const char* untitledSessionTitle = "ChatGPT Work chat";

// None for a blank or relative path; otherwise "~" expanded, "." and ".." removed, a trailing
// "/" dropped and symbolic links of the existing part resolved.
std::optional<std::string> canonicalProjectPathForMatching(std::string_view path);
// None for a blank path; otherwise "~" expanded and standardized (links not resolved; a relative
// path taken relative to the current folder).
std::optional<std::string> normalizedProjectPath(std::string_view path);
// "codex://threads/new?path=<normalized absolute root, percent-encoded>"; none for a blank or
// relative root and for "/".
std::optional<std::string> newSessionURL(std::string_view projectRoot);
// The last component of the normalized absolute root; none when there is none.
std::optional<std::string> newSessionProjectName(std::string_view projectRoot);
// Exactly "Change project: <name>" or "Project: <name>" (the Codex window's project picker).
bool isExactProjectControlText(std::string_view text, std::string_view expectedProjectName);
// The state a session is read in: a started task is active while fresh (0 to 300 s old), a
// completed one completed, an aborted one inactive; without an event, active only while fresh with
// activity evidence.
CodexSessionState state(std::optional<CodexSessionLifecycleEvent> lastLifecycleEvent, bool hasActivityEvidence,
                        Date lastActivityAt, Date now);
// The state shown now: active sessions age into inactive; a completion within the last hour is
// highlighted until the user acknowledged it (at or after the completion).
CodexSessionState presentationState(const CodexSessionSummary& session, std::optional<Date> acknowledgedCompletionAt,
                                    Date now);
// Newest creation first, undated sessions last, ties by id; stable.
std::vector<CodexSessionSummary> sorted(std::vector<CodexSessionSummary> sessions);
// Trimmed; "ChatGPT Work chat" when nothing is left.
std::string normalizedTitle(const std::optional<std::string>& title);
}  // namespace CodexSessionPresentation

namespace CodexOverviewRailPresentation {
struct Layout {
  std::int64_t sessionSlotCapacity = 0;
  std::vector<CodexSessionSummary> visibleSessions;
  std::vector<CodexSessionSummary> hiddenSessions;
  bool showsOverflow = false;
  bool operator==(const Layout&) const = default;
  std::vector<std::string> visibleSessionIDs() const;
  std::size_t visibleControlCount() const { return visibleSessions.size() + (showsOverflow ? 1 : 0) + 1; }
};
// The cells that fit besides the new-session button; 0 for an unusable height, cell or spacing.
std::int64_t sessionSlotCapacity(double availableHeight, double cellSize, double spacing);
Layout layout(const std::vector<CodexSessionSummary>& sessions, std::int64_t sessionSlotCapacity);
}  // namespace CodexOverviewRailPresentation

// Ordinals in creation order (undated sessions last, ties by id); a listed session keeps its
// number and a number is never given twice.
class CodexSessionOrdinalRegistry {
 public:
  CodexSessionOrdinalRegistry() = default;
  explicit CodexSessionOrdinalRegistry(const std::vector<CodexSessionSummary>& sessions) { update(sessions); }
  void update(const std::vector<CodexSessionSummary>& sessions);
  std::optional<int> ordinal(const std::string& sessionID) const;
  bool operator==(const CodexSessionOrdinalRegistry&) const = default;

 private:
  std::map<std::string, int> ordinalsBySessionID_;
  int nextOrdinal_ = 1;
};

// Per project (by canonical root): a new session is being created, and the last failure. Every
// operation first takes the root's canonical form; without one nothing is recorded.
class CodexSessionCreationState {
 public:
  static constexpr const char* genericFailureMessage = "Couldn\u2019t open a new ChatGPT Work session.";
  // False when the project is already creating (or has no canonical form); keeps an earlier
  // failure message while creating.
  bool begin(std::string_view projectRoot);
  // Success removes the project's entry; failure leaves it not creating with the failure message.
  // Nothing changes for a project that is not creating.
  void finish(std::string_view projectRoot, bool succeeded);
  bool isCreating(std::string_view projectRoot) const;
  std::optional<std::string> failureMessage(std::string_view projectRoot) const;
  bool operator==(const CodexSessionCreationState&) const = default;

 private:
  struct ProjectState {
    bool isCreating = false;
    std::optional<std::string> failureMessage;
    bool operator==(const ProjectState&) const = default;
  };
  std::map<std::string, ProjectState> statesByCanonicalProjectRoot_;
};

// Whether the overview shows the Codex rails ("overviewShowsCodexShortcuts.v1", on by default).
namespace CodexOverviewShortcutsPreference {
inline constexpr const char* userDefaultsKey = "overviewShowsCodexShortcuts.v1";
inline constexpr bool defaultValue = true;
bool load(const UserDefaults& from);
void persist(bool value, UserDefaults& to);
}  // namespace CodexOverviewShortcutsPreference

// Whether threads started by automations are listed ("overviewShowsCodexAutomationThreads.v1",
// off by default), and the thread-source rule of the session reader.
namespace CodexAutomationThreadPreference {
inline constexpr const char* userDefaultsKey = "overviewShowsCodexAutomationThreads.v1";
inline constexpr bool defaultValue = false;
bool load(const UserDefaults& from);
void persist(bool value, UserDefaults& to);
// "user", and "automation" when automation threads are shown.
std::vector<std::string> includedNormalizedThreadSources(bool showsAutomationThreads);
// An absent or blank source is always included; otherwise its trimmed lower-case form must be one
// of the included sources.
bool includes(const std::optional<std::string>& threadSource, bool showsAutomationThreads);
bool isAutomation(const std::optional<std::string>& threadSource);
bool includes(const CodexSessionSummary& session, bool showsAutomationThreads);
}  // namespace CodexAutomationThreadPreference

}  // namespace velmora::mac
