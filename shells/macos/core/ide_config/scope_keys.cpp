/*
 * Builds and checks the text keys that address a setting of one Application, and edits the map of
 * environment choices stored under them. A key is a kind tag and three base64 components joined by
 * bars. Building trims the id and name and normalizes the root before encoding; the ownership
 * check treats its own arguments the same way before comparing, so the two sides must change
 * together. The three public scopes differ only in the tag and tag form they pass to the shared
 * helpers.
 */
#include "ide_config/scope_keys.hpp"

#include <vector>

#include "overview/overview_process_grouping.hpp"
#include "support/unicode.hpp"
#include "text/base64url.hpp"
#include "text/text.hpp"

namespace velmora::mac {
namespace {

// keyParts compares the whole tag, version included, so a key stored under another tag text is no
// longer recognised after a change here.
constexpr std::string_view portTag = "ide-application-port.v1";
constexpr std::string_view environmentTag = "ide-application-environment.v2";
constexpr std::string_view vmArgumentsTag = "ide-application-vm-arguments.v1";

// The VM arguments key carries its tag encoded too; the other two carry it as is.
enum class TagForm { plain, encoded };

// Blanks around the id or name never reach the key, and a component that ends up empty gives no
// key at all. For the port tag, id "ide", normalized root "/ab" and name "app", the result is
// "ide-application-port.v1|aWRl|L2Fi|YXBw".
std::optional<std::string> makeKey(std::string_view tag, TagForm form, std::string_view ideID,
                                   std::string_view projectRoot, std::string_view applicationName) {
  const auto id = text::trim(ideID);
  const auto root = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  const auto application = text::trim(applicationName);
  if (id.empty() || root.empty() || application.empty()) return std::nullopt;
  std::string key = form == TagForm::plain ? std::string(tag) : text::base64_encode(tag);
  for (const std::string_view component : {id, std::string_view(root), application}) {
    key += '|';
    key += text::base64_encode(component);
  }
  return key;
}

// Bytes that decode but are not valid UTF-8 count as damage too, so callers only ever receive
// valid text.
std::optional<std::string> decodedText(std::string_view part) {
  auto decoded = text::base64_decode(part);
  if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

// The four parts of a key of the kind; none for another kind's or a damaged key.
std::optional<std::vector<std::string_view>> keyParts(std::string_view tag, TagForm form, std::string_view key) {
  std::vector<std::string_view> parts;
  // Empty pieces are kept: "a||b" splits into "a", an empty part and "b", so the count below sees
  // every bar. The parts are views into the key and must not outlive its text.
  for (std::size_t start = 0;;) {
    const auto bar = key.find('|', start);
    parts.push_back(key.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (parts.size() != 4) return std::nullopt;
  // An encoded tag that fails to decode is an empty optional, which compares unequal to the tag
  // and is refused as well.
  if (form == TagForm::plain ? parts[0] != tag : decodedText(parts[0]) != tag) return std::nullopt;
  return parts;
}

// The key's own id and root are compared as decoded, while the arguments are trimmed and
// normalized first. The Application part is neither decoded nor compared, so one call matches the
// keys of all Applications of the project.
bool keyBelongsToIDE(std::string_view tag, TagForm form, std::string_view key, std::string_view ideID,
                     std::string_view projectRoot) {
  const auto found = keyParts(tag, form, key);
  if (!found) return false;
  const auto& parts = *found;
  const auto id = decodedText(parts[1]);
  const auto root = decodedText(parts[2]);
  return id && root && *id == text::trim(ideID) && *root == OverviewProcessGrouping::normalizedProjectPath(projectRoot);
}

}  // namespace

std::optional<std::uint16_t> IDEApplicationPort::parse(std::string_view text) {
  const auto trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  // Only ASCII digits: a sign, an inner blank, a letter or another script's digits are refused.
  std::uint32_t value = 0;
  for (const char c : trimmed) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the value at or below 655359, so a long digit string cannot
    // overflow it. "65536" reaches 6553, then 65536, and stops here; "00080" passes as 80, and "0"
    // fails the lower bound below.
    if (value > validRangeUpperBound) return std::nullopt;
  }
  if (value < validRangeLowerBound) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> IDEApplicationPort::validationMessage(std::string_view text) {
  // An empty or blank text gets the message too, because parse refuses it.
  if (parse(text)) return std::nullopt;
  return "Enter a port from 1 to 65535.";
}

std::optional<std::string> IDEApplicationPortScope::key(std::string_view ideID, std::string_view projectRoot,
                                                        std::string_view applicationName) {
  return makeKey(portTag, TagForm::plain, ideID, projectRoot, applicationName);
}

bool IDEApplicationPortScope::belongsToIDE(std::string_view key, std::string_view ideID, std::string_view projectRoot) {
  return keyBelongsToIDE(portTag, TagForm::plain, key, ideID, projectRoot);
}

std::optional<std::string> IDEApplicationVMArgumentsScope::key(std::string_view ideID, std::string_view projectRoot,
                                                               std::string_view applicationName) {
  return makeKey(vmArgumentsTag, TagForm::encoded, ideID, projectRoot, applicationName);
}

bool IDEApplicationVMArgumentsScope::belongsToIDE(std::string_view key, std::string_view ideID,
                                                  std::string_view projectRoot) {
  return keyBelongsToIDE(vmArgumentsTag, TagForm::encoded, key, ideID, projectRoot);
}

std::optional<std::string> IDEEnvironmentPreference::key(std::string_view ideID, std::string_view projectRoot,
                                                         std::string_view applicationName) {
  return makeKey(environmentTag, TagForm::plain, ideID, projectRoot, applicationName);
}

bool IDEEnvironmentPreference::belongsToIDE(std::string_view key, std::string_view ideID,
                                            std::string_view projectRoot) {
  return keyBelongsToIDE(environmentTag, TagForm::plain, key, ideID, projectRoot);
}

std::optional<std::string> IDEEnvironmentPreference::applicationName(std::string_view key) {
  const auto parts = keyParts(environmentTag, TagForm::plain, key);
  if (!parts) return std::nullopt;
  if (!decodedText((*parts)[1]) || !decodedText((*parts)[2])) return std::nullopt;
  return decodedText((*parts)[3]);
}

IDEEnvironmentPreference::Selections IDEEnvironmentPreference::migratingLegacySelection(
    const Selections& in, std::string_view ideID, std::string_view projectRoot, std::string_view applicationName,
    const std::vector<std::string>& availableEnvironments) {
  const std::string id(text::trim(ideID));
  if (id.empty()) return in;
  const auto current = key(id, projectRoot, applicationName);
  // With a blank project root or name there is no key to move to, so the legacy entry stays where
  // it is.
  if (!current) return in;
  auto out = in;
  std::optional<std::string> legacy;
  // The legacy entry is taken out before anything else is decided, so it disappears even when a
  // current value exists or no environment matches. It is shared by the whole IDE id, so the first
  // Application migrated takes it and later ones find none.
  if (const auto found = out.find(id); found != out.end()) {
    legacy = found->second;
    out.erase(found);
  }
  if (out.contains(*current) || !legacy) return out;
  // With legacy "DEV" and available "dev" and "prod", the new key receives "dev".
  if (auto environment = offeredSpelling(availableEnvironments, *legacy))
    out.emplace(*current, std::move(*environment));
  return out;
}

std::optional<std::string> IDEEnvironmentPreference::offeredSpelling(const std::vector<std::string>& options,
                                                                     std::string_view name) {
  for (const auto& option : options)
    if (unicode::caseInsensitiveEqual(option, name)) return option;
  return std::nullopt;
}

IDEEnvironmentPreference::Selections IDEEnvironmentPreference::removingSelections(const Selections& from,
                                                                                  std::string_view ideID,
                                                                                  std::string_view projectRoot) {
  const auto id = text::trim(ideID);
  Selections out;
  // A legacy entry names no project, so the bare id is dropped whichever root is given. Keys of
  // the same IDE under other roots stay.
  for (const auto& [key, value] : from)
    if (key != id && !belongsToIDE(key, ideID, projectRoot)) out.emplace(key, value);
  return out;
}

IDEEnvironmentPreference::Selections IDEEnvironmentPreference::removingLegacySelection(const Selections& from,
                                                                                       std::string_view ideID) {
  const std::string id(text::trim(ideID));
  // Only the bare id is removed; the scoped keys of the same IDE are kept.
  if (id.empty() || !from.contains(id)) return from;
  auto out = from;
  out.erase(id);
  return out;
}

}  // namespace velmora::mac
