/*
 * Reads and writes two stored switches; a missing or unreadable stored value falls back to the
 * next source, ending at a default.
 */
#include "ide_config/stored_switches.hpp"

#include "support/preference_values.hpp"

namespace velmora::mac {

bool ForceCloseIDEPreference::load(const UserDefaults& defaults) {
  return storedStrictBoolean(defaults, storageKey).value_or(defaultValue);
}

void ForceCloseIDEPreference::persist(bool value, UserDefaults& defaults) { defaults.set(storageKey, value); }

std::optional<bool> StudioPowerSaveModePreference::overrideValue(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  return booleanFromText(*stored);
}

bool StudioPowerSaveModePreference::effectiveValue(const std::optional<std::string>& stored,
                                                   std::optional<bool> discovered, bool defaultValue) {
  if (const auto parsed = overrideValue(stored)) return *parsed;
  return discovered.value_or(defaultValue);
}

std::optional<std::string> StudioPowerSaveModePreference::persistedOverride(bool shown, std::optional<bool> discovered,
                                                                            bool defaultValue) {
  // With nothing discovered and a default of false, shown true stores "on" and shown false stores
  // nothing, so a later change in discovery or default shows through again.
  if (shown == discovered.value_or(defaultValue)) return std::nullopt;
  return std::string(shown ? "on" : "off");
}

}  // namespace velmora::mac
