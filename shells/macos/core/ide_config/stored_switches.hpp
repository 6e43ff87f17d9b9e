#pragma once
// Two small stored choices of the IDE settings: whether closing an IDE may force it closed when the
// orderly close times out (one app-wide switch), and how a project's stored power-save override
// combines with what discovery reports.

#include <optional>
#include <string>

#include "platform/user_defaults.hpp"
#include "support/preference_values.hpp"

namespace velmora::mac {

namespace ForceCloseIDEPreference {
inline const std::string storageKey = "forceCloseIDEOnTimeout.v1";
inline constexpr bool defaultValue = true;
// The stored Boolean (or a stored number that is exactly 0 or 1), else the default.
bool load(const UserDefaults& defaults);
void persist(bool value, UserDefaults& defaults);
}  // namespace ForceCloseIDEPreference

namespace StudioPowerSaveModePreference {
// "on"/"true"/"1"/"yes" and "off"/"false"/"0"/"no", trimmed and in any case; nothing otherwise.
std::optional<bool> overrideValue(const std::optional<std::string>& stored);
bool effectiveValue(const std::optional<std::string>& stored, std::optional<bool> discovered, bool defaultValue);
// What to store for the value the user now sees: nothing while it equals what the project itself
// reports (or the default when it reports nothing), else "on" or "off".
std::optional<std::string> persistedOverride(bool shown, std::optional<bool> discovered, bool defaultValue);
}  // namespace StudioPowerSaveModePreference

}  // namespace velmora::mac
