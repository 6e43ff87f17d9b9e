#pragma once
// The stored per-project switches (Build Accelerator, Lightweight IDE, Minimal UI Theme: a global
// default plus overrides keyed by project key), the automatic lightweight launch profile, and the
// switch that shows the project import button. Readers never fail: a missing or unreadable value
// gives the default, an unreadable override is dropped.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_defaults.hpp"
#include "server_settings/server_launch_profile.hpp"

namespace velmora::mac {

// One per-project switch. The three switches differ in their keys and in whether an override equal
// to the default is stored (`storesOverrideEqualToDefault`).
struct ProjectSwitchPreference {
  std::string userDefaultsKey;
  std::string projectOverridesUserDefaultsKey;
  bool defaultValue = true;
  bool storesOverrideEqualToDefault = false;

  bool loadDefault(const UserDefaults& defaults) const;
  void persistDefault(bool value, UserDefaults& defaults) const;
  std::map<std::string, std::string> loadProjectOverrides(const UserDefaults& defaults) const;
  void persistProjectOverrides(const std::map<std::string, std::string>& overrides, UserDefaults& defaults) const;
  static std::string projectKey(std::string_view projectRoot);
  static bool effectiveValue(const std::optional<std::string>& storedOverride, bool defaultValue);
  std::optional<std::string> persistedOverride(bool shown, bool defaultValue) const;
  static std::map<std::string, std::string> removingProject(std::string_view projectRoot,
                                                            std::map<std::string, std::string> overrides);
  // A stored Boolean, a number exactly 1 or 0, or a text of "1"/"true"/"yes"/"on"/"enabled" or
  // "0"/"false"/"no"/"off"/"disabled" (trimmed, any case); nothing for anything else.
  static std::optional<bool> boolValue(const std::optional<UserDefaults::Value>& value);
  static std::optional<bool> boolValue(const UserDefaults::PlainValue& value);
};

extern const ProjectSwitchPreference BuildAcceleratorPreference;
extern const ProjectSwitchPreference LightweightIDEPreference;
extern const ProjectSwitchPreference MinimalUIThemePreference;

// One discovered project's stored launch profile choice, for a command run outside its card.
struct ServerLaunchProfileProjectRow {
  std::string projectRoot;
  std::optional<std::string> explicitOverride;
};

namespace AutomaticLightweightModePreference {
inline const std::string userDefaultsKey = "automaticallyAppliesLightweightMode";
inline constexpr bool defaultValue = true;
bool load(const UserDefaults& defaults);
void persist(bool value, UserDefaults& defaults);
ServerLaunchProfile effectiveProfile(const std::optional<std::string>& explicitOverride,
                                     bool automaticallyAppliesLightweightMode);
// The text a manual choice is stored as: the profile's raw value.
std::string manualOverrideValue(ServerLaunchProfile profile);
// Only leaving the adaptive profile for the normal one forgets what the engine learned.
bool resetsAdaptiveMemory(ServerLaunchProfile from, ServerLaunchProfile to);
// The choices keyed by discovered project id (exactly, not a path), without that project's.
std::map<std::string, std::string> removingManualOverride(const std::string& projectID,
                                                          std::map<std::string, std::string> overrides);
// A project's choice counts only when exactly one row names it; otherwise the automatic profile.
ServerLaunchProfile effectiveProfileForGenericServerCommand(
    const std::string& projectRoot, const std::vector<ServerLaunchProfileProjectRow>& projectRows,
    bool automaticallyAppliesLightweightMode);
}  // namespace AutomaticLightweightModePreference

namespace ProjectImportButtonPreference {
inline const std::string storageKey = "showsProjectImportButton.v1";
inline constexpr bool defaultValue = false;
// Only a stored Boolean counts.
bool load(const UserDefaults& defaults);
void persist(bool value, UserDefaults& defaults);
}  // namespace ProjectImportButtonPreference

}  // namespace velmora::mac
