#include "codex_routing/codex_session_presentation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>

#include "text/text.hpp"

namespace velmora::mac {

namespace fs = std::filesystem;

std::optional<std::string> CodexSessionPresentation::canonicalProjectPathForMatching(std::string_view path) {
  if (text::trim(path).empty()) return std::nullopt;
  std::string expanded(path);
  if (expanded == "~" || expanded.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    expanded = std::string(home) + expanded.substr(1);
  }
  if (!expanded.starts_with("/")) return std::nullopt;
  fs::path standardized = fs::path(expanded).lexically_normal();
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(standardized, error);
  std::string out = (error ? standardized : resolved).string();
  while (out.size() > 1 && out.ends_with("/")) out.pop_back();
  return out;
}

std::int64_t CodexOverviewRailPresentation::sessionSlotCapacity(double availableHeight, double cellSize,
                                                                double spacing) {
  if (!std::isfinite(availableHeight) || availableHeight < 0 || !std::isfinite(cellSize) || cellSize <= 0 ||
      !std::isfinite(spacing) || spacing < 0)
    return 0;
  const double slots = std::floor((availableHeight - cellSize) / (cellSize + spacing));
  if (slots <= 0) return 0;
  if (slots >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(slots);
}

CodexOverviewRailPresentation::Layout CodexOverviewRailPresentation::layout(
    const std::vector<CodexSessionSummary>& sessions, std::int64_t capacity) {
  capacity = std::max<std::int64_t>(capacity, 0);
  Layout out;
  out.sessionSlotCapacity = capacity;
  if (static_cast<std::uint64_t>(sessions.size()) <= static_cast<std::uint64_t>(capacity)) {
    out.visibleSessions = sessions;
    return out;
  }
  if (capacity == 0) {
    out.hiddenSessions = sessions;
    return out;
  }
  const auto shown = static_cast<std::size_t>(capacity - 1);
  out.visibleSessions.assign(sessions.begin(), sessions.begin() + static_cast<std::ptrdiff_t>(shown));
  out.hiddenSessions.assign(sessions.begin() + static_cast<std::ptrdiff_t>(shown), sessions.end());
  out.showsOverflow = true;
  return out;
}

void CodexSessionOrdinalRegistry::update(const std::vector<CodexSessionSummary>& sessions) {
  std::vector<const CodexSessionSummary*> ordered;
  for (const auto& session : sessions) ordered.push_back(&session);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    if (a->createdAt && b->createdAt && *a->createdAt != *b->createdAt) return *a->createdAt < *b->createdAt;
    if (a->createdAt.has_value() != b->createdAt.has_value()) return a->createdAt.has_value();
    return a->id < b->id;
  });
  std::set<std::string> listed;
  for (const auto* session : ordered) {
    listed.insert(session->id);
    if (!ordinalsBySessionID_.contains(session->id)) ordinalsBySessionID_[session->id] = nextOrdinal_++;
  }
  std::erase_if(ordinalsBySessionID_, [&](const auto& item) { return !listed.contains(item.first); });
}

std::optional<int> CodexSessionOrdinalRegistry::ordinal(const std::string& sessionID) const {
  const auto it = ordinalsBySessionID_.find(sessionID);
  if (it == ordinalsBySessionID_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmora::mac
