/*
 * Turns IDE instances into labels and hashed ids that carry no full path, and keeps a bounded set
 * of such ids in user defaults. Label text is cleaned first and judged afterwards, so the URL and
 * path tests see its real beginning. The ids built here have exactly the shape that the
 * persistence half accepts, and both loading and saving pass through that one filter. Saving reads
 * the stored set before it writes, because it needs to know which ids are new.
 */
#include "remote_control/device_snapshot_presentation.hpp"

#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "digest/sha256.hpp"
#include "support/decoding.hpp"
#include "support/project_paths.hpp"
#include "support/unicode.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Splitting and rejoining also drops blanks at both ends, so text made only of white space comes
// back empty.
std::string collapsedWhiteSpace(std::string_view text) {
  std::string collapsed;
  for (const auto word : text::split_white_space(text)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed.append(word);
  }
  return collapsed;
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Judges the text alone and never looks at the disk. "C:/x" counts as a path, while "C:x" and the
// relative "a/b" do not.
bool looksLikeFilePath(std::string_view text) {
  if (text.starts_with("/") || text.starts_with("~/") || text.starts_with("\\\\")) return true;
  return text.size() >= 3 && isASCIILetter(text[0]) && text[1] == ':' && (text[2] == '/' || text[2] == '\\');
}

std::string lastPathPart(std::string_view text) {
  std::string_view last;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the end closes a part just as a
  // separator does. Empty parts are skipped: "/work/app/" gives "app", and "//" gives an empty
  // string.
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
  // Only the last part of a path may be shown. A path such as "/" has no part at all, which is why
  // emptiness is tested again below.
  if (looksLikeFilePath(label)) label = std::string(text::trim(lastPathPart(label)));
  label = std::string(text::trim(label));
  if (label.empty()) return std::string(fallback);
  // The cut applies to the cleaned label only; a fallback is returned at its full length.
  return unicode::characterPrefix(label, limit);
}

std::string AccountDeviceSnapshotBuilder::instanceTitle(const IdeDiscoveryEntry& entry,
                                                        const std::map<std::string, std::string>& customDisplayNames) {
  const std::string folder = safeLabel(lastPathPart(entry.projectRoot()), titleFallback, labelLimit);
  const auto custom = customDisplayNames.find(entry.id());
  const std::string name = custom == customDisplayNames.end() ? "" : custom->second;
  if (unicode::containsControlCharacter(name)) return folder;
  const auto collapsed = collapsedWhiteSpace(name);
  // A custom name that is a path is refused as a whole here, before safeLabel could shorten it to
  // its last part.
  if (collapsed.empty() || isURLOrConnection(collapsed) || looksLikeFilePath(collapsed)) return folder;
  return safeLabel(collapsed, folder, labelLimit);
}

std::string AccountDeviceSnapshotBuilder::redactedIDEInstanceID(std::string_view projectRoot,
                                                                std::string_view applicationName) {
  std::string hashed(redactedIDDomainLine);
  hashed += normalizedProjectPath(projectRoot);
  // The line feed keeps path and name apart: without it, "/a" with "bc" and "/ab" with "c" would
  // hash the same text.
  hashed += '\n';
  hashed.append(applicationName);
  return "ide-" + digest::sha256_hex(hashed).substr(0, 16);
}

std::set<std::string> AccountDeviceSnapshotBuilder::redactedIDEInstanceCoverageIDs(
    std::string_view projectRoot, const std::vector<std::string>& applicationNames) {
  // The id for the empty name is there from the start, so the result is never empty, even without
  // Application names.
  std::set<std::string> ids{redactedIDEInstanceID(projectRoot, "")};
  for (const auto& name : applicationNames) ids.insert(redactedIDEInstanceID(projectRoot, name));
  return ids;
}

namespace {

// The valid ids of `texts`, trimmed and lower-cased, without duplicates, the `limit` smallest.
std::set<std::string> normalizedRedactedIDs(const std::vector<std::string>& texts,
                                            std::size_t limit = AccountDeviceConfirmedAbsencePersistence::maximumIDs) {
  std::set<std::string> ids;
  for (const auto& text : texts) {
    auto id = unicode::lowercased(text::trim(text));
    // The prefix takes 4 characters and the digits 16, which makes 20. Other texts are dropped one
    // by one and do not void the set.
    if (id.size() == 20 && id.starts_with("ide-") && text::is_lower_hex(std::string_view(id).substr(4)))
      ids.insert(std::move(id));
  }
  while (ids.size() > limit) ids.erase(std::prev(ids.end()));
  return ids;
}

std::optional<json::Value> storedDocument(const UserDefaults& defaults, const std::string& key) {
  const auto stored = defaults.object(key);
  const auto* data = stored ? std::get_if<UserDefaults::Data>(&*stored) : nullptr;
  // The size is checked before parsing, so an oversized value is never parsed. Callers cannot tell
  // it from a missing one.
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
  std::vector<std::string> stored;
  auto add = [&](const std::vector<std::string>& texts) { stored.insert(stored.end(), texts.begin(), texts.end()); };
  if (const auto current = storedDocument(defaults, userDefaultsKey))
    if (const auto texts = stringArray(*current)) add(*texts);
  if (const auto legacy = storedDocument(defaults, legacyScopedUserDefaultsKey); legacy && legacy->is_object()) {
    std::vector<std::vector<std::string>> scoped;
    bool valid = true;
    for (const auto& member : legacy->members()) {
      const auto texts = stringArray(member.value);
      // One value that is not an array of strings voids the whole legacy object, so its ids are
      // gathered in `scoped` and added only after the loop. A key of the wrong form merely skips
      // its own member.
      if (!texts) {
        valid = false;
        break;
      }
      if (member.key.size() == 64 && text::is_lower_hex(member.key)) scoped.push_back(*texts);
    }
    if (valid)
      for (const auto& texts : scoped) add(texts);
  }
  return normalizedRedactedIDs(stored);
}

void AccountDeviceConfirmedAbsencePersistence::save(const std::set<std::string>& ids, UserDefaults& defaults) {
  // No limit applies yet: cutting to the 512 smallest here could drop new ids before the
  // preference below sees them.
  const auto given = normalizedRedactedIDs({ids.begin(), ids.end()}, std::numeric_limits<std::size_t>::max());
  const auto stored = load(defaults);
  // New ids first, so a full set still takes the latest absences; the sets are already sorted.
  std::set<std::string> kept;
  // With 600 valid ids of which 500 are stored, the 100 new ones go in first and the 412 smallest
  // stored ones fill the rest.
  for (const auto& id : given)
    if (kept.size() < maximumIDs && !stored.contains(id)) kept.insert(id);
  for (const auto& id : given)
    if (kept.size() < maximumIDs && stored.contains(id)) kept.insert(id);
  if (kept.empty()) {
    defaults.remove(userDefaultsKey);
    defaults.remove(legacyScopedUserDefaultsKey);
    return;
  }
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& id : kept) array.push_back(id);
  std::string encoded;
  try {
    encoded = array.dump();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  // An id takes 22 bytes with its quotes, so 512 ids, 511 commas and two brackets make 11777
  // bytes, well under the limit.
  if (encoded.size() > maximumPayloadBytes) return;
  defaults.set(userDefaultsKey, UserDefaults::Data{std::move(encoded)});
  // The legacy key goes only after the current one is set. If it stayed, load would merge ids back
  // in that this call left out.
  defaults.remove(legacyScopedUserDefaultsKey);
}

}  // namespace velmora::mac
