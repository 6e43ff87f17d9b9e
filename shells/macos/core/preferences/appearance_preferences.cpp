/*
 * Reads loosely stored preference values into settled ones and writes them back in one canonical
 * form. Reads fall back to the default, or to an empty override, when nothing usable is stored. A
 * name override is trimmed and checked against the old placeholder both when given directly and
 * when stored, but only the stored path also edits user defaults.
 */
#include "preferences/appearance_preferences.hpp"

#include "support/preference_values.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Indexed by the enum's numeric value, so the order must match ApplicationAppearanceMode.
constexpr std::array<std::string_view, 3> kModes{"system", "light", "dark"};

bool isPlaceholder(std::string_view normalized) {
  return unicode::caseInsensitiveEqual(normalized, ApplicationNameOverride::legacyPlaceholder);
}

}  // namespace

std::string_view rawValue(ApplicationAppearanceMode mode) { return kModes[static_cast<std::size_t>(mode)]; }

std::optional<ApplicationAppearanceMode> applicationAppearanceModeFromRawValue(std::string_view text) {
  for (const auto mode : kApplicationAppearanceModes) {
    if (rawValue(mode) == text) return mode;
  }
  return std::nullopt;
}

ApplicationAppearanceMode ApplicationAppearancePreference::load(const UserDefaults& defaults) {
  const auto text = storedText(defaults, storageKey);
  if (!text) return defaultValue;
  // The raw value lookup is exact, so case and outer blanks are dropped first: " Dark " loads as
  // dark, while "blue" gives the default.
  return applicationAppearanceModeFromRawValue(unicode::lowercased(text::trim(*text))).value_or(defaultValue);
}

void ApplicationAppearancePreference::persist(ApplicationAppearanceMode mode, UserDefaults& defaults) {
  defaults.set(storageKey, std::string(rawValue(mode)));
}

bool MainWindowAlwaysOnTopPreference::load(const UserDefaults& defaults) {
  return storedBoolean(defaults, storageKey).value_or(defaultValue);
}

void MainWindowAlwaysOnTopPreference::persist(bool value, UserDefaults& defaults) { defaults.set(storageKey, value); }

std::string ApplicationNameOverride::normalized(std::string_view text) { return std::string(text::trim(text)); }

std::string ApplicationNameOverride::globalOverride(std::string_view text) {
  std::string n = normalized(text);
  return isPlaceholder(n) ? std::string() : n;
}

std::string ApplicationNameOverride::loadStoredGlobalOverride(UserDefaults& defaults, const std::string& key) {
  const auto stored = storedText(defaults, key);
  if (!stored) return {};
  std::string n = normalized(*stored);
  // Blank text means no override but leaves its key stored; only a placeholder, matched in any
  // case, removes the key.
  if (n.empty()) return {};
  if (isPlaceholder(n)) {
    defaults.remove(key);
    return {};
  }
  return n;
}

}  // namespace velmora::mac
