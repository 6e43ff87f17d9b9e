#include "ide_config/stored_switches.hpp"

#include "server_settings/server_start_memory_preference.hpp"
#include "support/preference_values.hpp"

namespace velmora::mac {

std::optional<bool> storedStrictBoolean(const UserDefaults& defaults, const std::string& key) {
  const auto value = defaults.object(key);
  if (!value) return std::nullopt;
  if (const auto* flag = std::get_if<bool>(&*value)) return *flag;
  if (const auto* number = std::get_if<std::int64_t>(&*value)) {
    if (*number == 0 || *number == 1) return *number == 1;
  }
  if (const auto* number = std::get_if<double>(&*value)) {
    if (*number == 0 || *number == 1) return *number == 1;
  }
  return std::nullopt;
}

bool ForceCloseIDEPreference::load(const UserDefaults& defaults) {
  return storedStrictBoolean(defaults, storageKey).value_or(defaultValue);
}

void ForceCloseIDEPreference::persist(bool value, UserDefaults& defaults) { defaults.set(storageKey, value); }

bool ServerStartMemoryPreference::load(const UserDefaults& defaults) {
  return storedStrictBoolean(defaults, storageKey).value_or(defaultValue);
}

void ServerStartMemoryPreference::persist(bool value, UserDefaults& defaults) { defaults.set(storageKey, value); }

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
  if (shown == discovered.value_or(defaultValue)) return std::nullopt;
  return std::string(shown ? "on" : "off");
}

}  // namespace velmora::mac
