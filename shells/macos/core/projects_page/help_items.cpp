#include "projects_page/help_items.hpp"

#include "text/text.hpp"

namespace velmora::mac {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

bool applicable(const IdeDiscoveryFastServerModeComponent& component) { return component.status != "not_applicable"; }

}  // namespace

std::vector<ProjectsHoverHelpItem> projectsFastServerModeHelpItems(
    const std::optional<IdeDiscoveryFastServerMode>& mode) {
  std::vector<ProjectsHoverHelpItem> rows;
  if (mode) {
    std::size_t position = 0;
    for (const auto& component : mode->components) {
      if (!applicable(component)) continue;
      // A component without an effect gives no row but keeps its number.
      if (const auto effect = trimmed(component.effect); !effect.empty())
        rows.push_back({component.id + "-" + std::to_string(position), trimmed(component.title), effect});
      ++position;
    }
  }
  if (rows.empty())
    rows.push_back({"legacy-product-model-recipe", "Fast Server Mode",
                    "Skips Product Model Verification and enables Product Model bulk-loading boost."});
  return rows;
}

std::vector<ProjectsHoverHelpItem> projectsFastServerModeWarningItems(
    const std::optional<IdeDiscoveryFastServerMode>& mode) {
  std::vector<ProjectsHoverHelpItem> rows;
  if (!mode) return rows;
  const auto messages = mode->warningMessages();
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const std::string message = trimmed(messages[m]);
    std::vector<std::string> titles;
    for (const auto& component : mode->components)
      if (applicable(component) && component.matchesWarningMessage(message)) titles.push_back(trimmed(component.title));
    if (titles.empty()) titles.emplace_back();
    for (std::size_t t = 0; t < titles.size(); ++t) {
      auto [title, detail] = titles[t].empty() ? projectsWarningPresentation(message, "")
                                               : std::pair<std::string, std::string>{titles[t], message};
      bool seen = false;
      for (const auto& row : rows) seen = seen || (row.title == title && row.detail == detail);
      if (seen) continue;
      rows.push_back({"fast-server-mode-warning-" + std::to_string(m) + "-" + std::to_string(t), std::move(title),
                      std::move(detail)});
    }
  }
  return rows;
}

std::pair<std::string, std::string> projectsWarningPresentation(const std::string& message,
                                                                const std::string& fallbackTitle) {
  const std::pair<std::string, std::string> fallback{fallbackTitle, message};
  if (message.empty() || message.front() != '`') return fallback;
  const auto close = message.find('`', 1);
  if (close == std::string::npos || close == 1) return fallback;
  std::string title = trimmed(std::string_view(message).substr(1, close - 1));
  std::string detail = trimmed(std::string_view(message).substr(close + 1));
  if (title.empty() || detail.empty()) return fallback;
  return {std::move(title), std::move(detail)};
}

}  // namespace velmora::mac
