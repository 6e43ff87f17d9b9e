#pragma once
// The Codex sessions an overview card's rail lists: the session record, the folder form that
// every comparison of Codex folders uses, how many session cells fit beside a card, which sessions
// are visible or behind the overflow button, and the small numbers that label each session for as
// long as it stays listed.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::mac {

enum class CodexSessionState { active, recentlyCompleted, completed, inactive };

struct CodexSessionSummary {
  using Date = std::chrono::system_clock::time_point;
  std::string id;
  std::string title;
  std::optional<Date> createdAt;
  Date lastActivityAt;
  CodexSessionState state = CodexSessionState::inactive;
  std::vector<std::string> projectRoots;
  std::optional<Date> completionAt;
  bool isAutomationThread = false;
  bool operator==(const CodexSessionSummary&) const = default;
};

namespace CodexSessionPresentation {
// None for a blank or relative path; otherwise "~" expanded, "." and ".." removed, a trailing
// "/" dropped and symbolic links of the existing part resolved.
std::optional<std::string> canonicalProjectPathForMatching(std::string_view path);
}  // namespace CodexSessionPresentation

namespace CodexOverviewRailPresentation {
struct Layout {
  std::int64_t sessionSlotCapacity = 0;
  std::vector<CodexSessionSummary> visibleSessions;
  std::vector<CodexSessionSummary> hiddenSessions;
  bool showsOverflow = false;
  bool operator==(const Layout&) const = default;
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

}  // namespace velmora::mac
