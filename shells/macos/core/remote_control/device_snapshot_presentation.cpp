#include "remote_control/device_snapshot_presentation.hpp"

#include <vector>

#include "support/decoding.hpp"
#include "support/unicode.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

std::string collapsedWhiteSpace(std::string_view text) {
  std::string collapsed;
  for (const auto word : text::split_white_space(text)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed.append(word);
  }
  return collapsed;
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool looksLikeFilePath(std::string_view text) {
  if (text.starts_with("/") || text.starts_with("~/") || text.starts_with("\\\\")) return true;
  return text.size() >= 3 && isASCIILetter(text[0]) && text[1] == ':' && (text[2] == '/' || text[2] == '\\');
}

std::string lastPathPart(std::string_view text) {
  std::string_view last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      if (i > start) last = text.substr(start, i - start);
      start = i + 1;
    }
  }
  return std::string(last);
}

bool isURLOrConnection(std::string_view text) {
  return text.find("://") != std::string_view::npos || unicode::lowercased(text).starts_with("jdbc:");
}

}  // namespace

std::string AccountDeviceSnapshotBuilder::safeLabel(std::string_view value, std::string_view fallback,
                                                    std::size_t limit) {
  std::string label = collapsedWhiteSpace(unicode::removingControlCharacters(value));
  if (label.empty() || isURLOrConnection(label)) return std::string(fallback);
  if (looksLikeFilePath(label)) label = std::string(text::trim(lastPathPart(label)));
  label = std::string(text::trim(label));
  if (label.empty()) return std::string(fallback);
  return unicode::characterPrefix(label, limit);
}

std::string AccountDeviceSnapshotBuilder::instanceTitle(const IdeDiscoveryEntry& entry,
                                                        const std::map<std::string, std::string>& customDisplayNames) {
  const std::string folder = safeLabel(lastPathPart(entry.projectRoot()), titleFallback, labelLimit);
  const auto custom = customDisplayNames.find(entry.id());
  const std::string name = custom == customDisplayNames.end() ? "" : custom->second;
  if (unicode::containsControlCharacter(name)) return folder;
  const auto collapsed = collapsedWhiteSpace(name);
  if (collapsed.empty() || isURLOrConnection(collapsed) || looksLikeFilePath(collapsed)) return folder;
  return safeLabel(collapsed, folder, labelLimit);
}

namespace {

std::optional<std::string> redactedInstanceID(std::string_view text) {
  auto id = unicode::lowercased(text::trim(text));
  if (id.size() != 20 || !id.starts_with("ide-") || !text::is_lower_hex(std::string_view(id).substr(4)))
    return std::nullopt;
  return id;
}

std::optional<json::Value> storedDocument(const UserDefaults& defaults, const std::string& key) {
  const auto stored = defaults.object(key);
  const auto* data = stored ? std::get_if<UserDefaults::Data>(&*stored) : nullptr;
  if (data == nullptr || data->bytes.size() > AccountDeviceConfirmedAbsencePersistence::maximumPayloadBytes)
    return std::nullopt;
  auto document = decoding::parseDocument(data->bytes);
  if (!document) return std::nullopt;
  return std::move(*document);
}

// Every element when all are strings; nothing otherwise.
std::optional<std::vector<std::string>> stringArray(const json::Value& value) {
  if (value.kind() != json::Value::Kind::array) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& item : value.items()) {
    if (item.kind() != json::Value::Kind::string) return std::nullopt;
    texts.push_back(item.string());
  }
  return texts;
}

}  // namespace

std::set<std::string> AccountDeviceConfirmedAbsencePersistence::load(const UserDefaults& defaults) {
  std::set<std::string> ids;
  auto add = [&](const std::vector<std::string>& texts) {
    for (const auto& text : texts)
      if (auto id = redactedInstanceID(text)) ids.insert(std::move(*id));
  };
  if (const auto current = storedDocument(defaults, userDefaultsKey))
    if (const auto texts = stringArray(*current)) add(*texts);
  if (const auto legacy = storedDocument(defaults, legacyScopedUserDefaultsKey); legacy && legacy->is_object()) {
    std::vector<std::vector<std::string>> scoped;
    bool valid = true;
    for (const auto& member : legacy->members()) {
      const auto texts = stringArray(member.value);
      if (!texts) {
        valid = false;
        break;
      }
      if (member.key.size() == 64 && text::is_lower_hex(member.key)) scoped.push_back(*texts);
    }
    if (valid)
      for (const auto& texts : scoped) add(texts);
  }
  std::set<std::string> bounded;
  for (const auto& id : ids) {
    if (bounded.size() == maximumIDs) break;
    bounded.insert(id);
  }
  return bounded;
}

}  // namespace velmora::mac
