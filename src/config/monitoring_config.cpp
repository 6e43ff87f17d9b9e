/*
 * Answers per-project monitoring questions from override maps keyed by project-root text. Both
 * public methods share one lookup, which tries exact text before resolving keys on disk, and
 * differ in the map they search and the fallback they use.
 */
#include "config/monitoring_config.hpp"

#include <system_error>

#include "text/text.hpp"

namespace velmora::config {

namespace {

// Canonicalisation needs an existing path, so a missing one gives nullopt instead of an exception.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

template <class V>
std::optional<V> find(const std::map<std::string, V>& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// The override for a project root: the root's exact text, then its canonical path's text,
// then the first key (in key order) that resolves to the same canonical path.
std::optional<bool> override_for_root(const std::map<std::string, bool>& overrides,
                                      const std::optional<std::filesystem::path>& root) {
  if (!root || root->empty()) return std::nullopt;
  // This tests whether an entry exists, not its value, so an override of false is a hit too.
  if (auto hit = find(overrides, text::lossy_utf8(root->native()))) return hit;
  auto canonical_root = resolve(*root);
  if (!canonical_root) return std::nullopt;
  if (auto hit = find(overrides, text::lossy_utf8(canonical_root->native()))) return hit;
  for (const auto& [key, value] : overrides) {
    // Trimming happens only in this pass: a key written with spaces around /srv/app misses the
    // exact lookups but can still match here.
    std::string_view trimmed = text::trim(key);
    if (trimmed.empty()) continue;
    auto canonical_key = resolve(std::filesystem::path(trimmed));
    if (canonical_key && *canonical_key == *canonical_root) return value;
  }
  return std::nullopt;
}

}  // namespace

bool MonitoringConfig::detailed_messages_for_project_root(const std::optional<std::filesystem::path>& root) const {
  // An override of false wins over a global true.
  return override_for_root(detailed_message_overrides, root).value_or(detailed_messages);
}

bool MonitoringConfig::notification_delivery_enabled_for_project_root(
    const std::optional<std::filesystem::path>& root) const {
  return override_for_root(notification_delivery_overrides, root).value_or(true);
}

}  // namespace velmora::config
