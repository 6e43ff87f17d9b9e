/*
 * Turns loosely typed entries in user defaults into definite switch values and writes them back. A
 * per-project switch combines two entries: a global default and a dictionary of overrides, held in
 * memory as "on" or "off" under normalized project paths. effectiveValue merges a loaded override
 * with the loaded default, and persistedOverride decides what is worth storing after a change. The
 * launch profile functions work alike, but end in a ServerLaunchProfile. Nothing is cached, so a
 * load reflects the defaults at that moment.
 */
#include "workspace_client/project_switch_preferences.hpp"

#include "support/preference_values.hpp"
#include "support/project_paths.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

// The last flag makes a choice equal to the default get stored too: picking on while the default
// is on keeps "on", so the project stays on if the default is later turned off. The two switches
// below store nothing in that case and follow the default.
const ProjectSwitchPreference BuildAcceleratorPreference{"usesBuildAcceleratorByDefault.v1",
                                                         "buildAcceleratorProjectOverrides.v1", true, true};
const ProjectSwitchPreference LightweightIDEPreference{"usesLightweightIDEByDefault.v1",
                                                       "lightweightIDEProjectOverrides.v1", true, false};
const ProjectSwitchPreference MinimalUIThemePreference{"usesMinimalUIThemeByDefault.v1",
                                                       "minimalUIThemeProjectOverrides.v1", true, false};

namespace {

std::optional<bool> switchWord(std::string_view text) {
  const auto lowered = unicode::lowercased(text::trim(text));
  if (lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on" || lowered == "enabled") return true;
  if (lowered == "0" || lowered == "false" || lowered == "no" || lowered == "off" || lowered == "disabled")
    return false;
  return std::nullopt;
}

// A template because the stored value and the value inside a dictionary are different variant
// types that share these four alternatives.
template <class V>
std::optional<bool> plainBoolValue(const V& value) {
  if (const auto* flag = std::get_if<bool>(&value)) return *flag;
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    // The comparison is exact, so 2 or -1 gives nothing instead of counting as true.
    if (*number == 0 || *number == 1) return *number == 1;
    return std::nullopt;
  }
  if (const auto* number = std::get_if<double>(&value)) {
    if (*number == 0 || *number == 1) return *number == 1;
    return std::nullopt;
  }
  if (const auto* text = std::get_if<std::string>(&value)) return switchWord(*text);
  return std::nullopt;
}

}  // namespace

std::optional<bool> ProjectSwitchPreference::boolValue(const std::optional<UserDefaults::Value>& value) {
  if (!value) return std::nullopt;
  return plainBoolValue(*value);
}

std::optional<bool> ProjectSwitchPreference::boolValue(const UserDefaults::PlainValue& value) {
  return plainBoolValue(value);
}

bool ProjectSwitchPreference::loadDefault(const UserDefaults& defaults) const {
  return boolValue(defaults.object(userDefaultsKey)).value_or(defaultValue);
}

void ProjectSwitchPreference::persistDefault(bool value, UserDefaults& defaults) const {
  defaults.set(userDefaultsKey, value);
}

std::map<std::string, std::string> ProjectSwitchPreference::loadProjectOverrides(const UserDefaults& defaults) const {
  std::map<std::string, std::string> overrides;
  const auto stored = defaults.object(projectOverridesUserDefaultsKey);
  const auto* dictionary = stored ? std::get_if<UserDefaults::Dictionary>(&*stored) : nullptr;
  if (dictionary == nullptr) return overrides;
  for (const auto& [path, value] : *dictionary) {
    // Different spellings of one folder can normalize to the same key, and then the entry visited
    // last wins. Unreadable entries are skipped before the insert, so they cannot displace a
    // readable one.
    auto key = projectKey(path);
    const auto flag = boolValue(value);
    if (key.empty() || !flag) continue;
    overrides.insert_or_assign(std::move(key), *flag ? "on" : "off");
  }
  return overrides;
}

// Replaces the whole stored dictionary, so a project absent from the map loses its override. Keys
// are written as given and must already come from projectKey.
void ProjectSwitchPreference::persistProjectOverrides(const std::map<std::string, std::string>& overrides,
                                                      UserDefaults& defaults) const {
  UserDefaults::Dictionary dictionary;
  for (const auto& [key, value] : overrides) dictionary.emplace(key, value);
  defaults.set(projectOverridesUserDefaultsKey, std::move(dictionary));
}

std::string ProjectSwitchPreference::projectKey(std::string_view projectRoot) {
  return normalizedProjectPath(projectRoot);
}

bool ProjectSwitchPreference::effectiveValue(const std::optional<std::string>& storedOverride, bool defaultValue) {
  if (!storedOverride) return defaultValue;
  return switchWord(*storedOverride).value_or(defaultValue);
}

// Nothing means that no override should be kept for the project. With the default on and the
// switch shown off, the result is "off" for each switch.
std::optional<std::string> ProjectSwitchPreference::persistedOverride(bool shown, bool defaultValue) const {
  if (!storesOverrideEqualToDefault && shown == defaultValue) return std::nullopt;
  return std::string(shown ? "on" : "off");
}

// Erases by normalized key, so the map must be keyed by projectKey; a project without an override
// leaves it unchanged.
std::map<std::string, std::string> ProjectSwitchPreference::removingProject(
    std::string_view projectRoot, std::map<std::string, std::string> overrides) {
  overrides.erase(projectKey(projectRoot));
  return overrides;
}

// An entry that exists but cannot be read gives true, whatever its type: a stored 0 gives false, a
// stored 7 gives true.
bool AutomaticLightweightModePreference::load(const UserDefaults& defaults) {
  const auto value = defaults.object(userDefaultsKey);
  if (!value) return defaultValue;
  if (const auto* text = std::get_if<std::string>(&*value)) return booleanFromText(*text).value_or(true);
  if (std::holds_alternative<bool>(*value) || std::holds_alternative<std::int64_t>(*value) ||
      std::holds_alternative<double>(*value))
    return plainBoolValue(*value).value_or(true);
  return true;
}

std::map<std::string, std::string> AutomaticLightweightModePreference::removingManualOverride(
    const std::string& projectID, std::map<std::string, std::string> overrides) {
  overrides.erase(projectID);
  return overrides;
}

void AutomaticLightweightModePreference::persist(bool value, UserDefaults& defaults) {
  defaults.set(userDefaultsKey, value);
}

// Only the two exact, lowercase texts count as a choice; other text falls back to the automatic
// setting.
ServerLaunchProfile AutomaticLightweightModePreference::effectiveProfile(
    const std::optional<std::string>& explicitOverride, bool automaticallyAppliesLightweightMode) {
  if (explicitOverride == "normal") return ServerLaunchProfile::Case::normal;
  if (explicitOverride == "lightweight") return ServerLaunchProfile::Case::lightweight;
  return automaticallyAppliesLightweightMode ? ServerLaunchProfile::Case::lightweight
                                             : ServerLaunchProfile::Case::normal;
}

std::string AutomaticLightweightModePreference::manualOverrideValue(ServerLaunchProfile profile) {
  return std::string(profile.rawValue());
}

bool AutomaticLightweightModePreference::resetsAdaptiveMemory(ServerLaunchProfile from, ServerLaunchProfile to) {
  return from.kind() == ServerLaunchProfile::Case::lightweight && to.kind() == ServerLaunchProfile::Case::normal;
}

ServerLaunchProfile AutomaticLightweightModePreference::effectiveProfileForGenericServerCommand(
    const std::string& projectRoot, const std::vector<ServerLaunchProfileProjectRow>& projectRows,
    bool automaticallyAppliesLightweightMode) {
  const auto automatic = effectiveProfile(std::nullopt, automaticallyAppliesLightweightMode);
  const auto key = normalizedProjectPath(projectRoot);
  if (key.empty()) return automatic;
  const ServerLaunchProfileProjectRow* match = nullptr;
  for (const auto& row : projectRows) {
    if (normalizedProjectPath(row.projectRoot) != key) continue;
    // A second row for the same folder ends the search even if both rows hold the same choice.
    if (match) return automatic;
    match = &row;
  }
  if (!match || !match->explicitOverride) return automatic;
  return effectiveProfile(match->explicitOverride, automaticallyAppliesLightweightMode);
}

bool ProjectImportButtonPreference::load(const UserDefaults& defaults) {
  return storedBoolean(defaults, storageKey).value_or(defaultValue);
}

void ProjectImportButtonPreference::persist(bool value, UserDefaults& defaults) { defaults.set(storageKey, value); }

}  // namespace velmora::mac
