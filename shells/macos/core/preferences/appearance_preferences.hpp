#pragma once
// Three app-wide preferences: the appearance (follow the system, light or dark), whether the main
// window stays above other windows, and the one Application name that may override every project's
// selected Application. Readers never fail.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/user_defaults.hpp"

namespace velmora::mac {

enum class ApplicationAppearanceMode { system, light, dark };
inline constexpr std::array<ApplicationAppearanceMode, 3> kApplicationAppearanceModes{
    ApplicationAppearanceMode::system, ApplicationAppearanceMode::light, ApplicationAppearanceMode::dark};
std::string_view rawValue(ApplicationAppearanceMode mode);
// Exactly one of the three raw values.
std::optional<ApplicationAppearanceMode> applicationAppearanceModeFromRawValue(std::string_view text);

namespace ApplicationAppearancePreference {
inline const std::string storageKey = "applicationAppearance.v1";
inline constexpr ApplicationAppearanceMode defaultValue = ApplicationAppearanceMode::system;
ApplicationAppearanceMode load(const UserDefaults& defaults);
void persist(ApplicationAppearanceMode mode, UserDefaults& defaults);
}  // namespace ApplicationAppearancePreference

namespace MainWindowAlwaysOnTopPreference {
inline const std::string storageKey = "mainWindowAlwaysOnTop.v1";
inline constexpr bool defaultValue = true;
// Only a stored Boolean counts.
bool load(const UserDefaults& defaults);
void persist(bool value, UserDefaults& defaults);
}  // namespace MainWindowAlwaysOnTopPreference

namespace ApplicationNameOverride {
// What earlier versions stored for "no override".
inline const std::string legacyPlaceholder = "pc";
std::string normalized(std::string_view text);
// The effective override; empty for none.
std::string globalOverride(std::string_view text);
// The stored override; a stored placeholder is removed.
std::string loadStoredGlobalOverride(UserDefaults& defaults, const std::string& key);
}  // namespace ApplicationNameOverride

}  // namespace velmora::mac
