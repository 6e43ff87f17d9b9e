/*
 * Reads values out of the user defaults, where a key may hold any of several kinds, and gives them
 * back as the type the caller asks for. The readers fetch the value once, test which kind it holds
 * and fall back when the key is absent or the kind does not fit. The Boolean readers differ in
 * what they accept: storedBoolean takes a real Boolean, storedStrictBoolean adds numbers, and
 * loadBooleanPreference adds texts by way of booleanFromText. None of them keeps state between
 * calls.
 */
#include "support/preference_values.hpp"

#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

std::optional<bool> booleanFromText(std::string_view text) {
  const std::string lowered = unicode::lowercased(text::trim(text));
  if (lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on") return true;
  if (lowered == "0" || lowered == "false" || lowered == "no" || lowered == "off") return false;
  return std::nullopt;
}

bool loadBooleanPreference(const UserDefaults& defaults, const std::string& key, bool defaultValue) {
  const auto value = defaults.object(key);
  if (!value) return defaultValue;
  // A stored false is returned as false; the default is only for values that give no Boolean.
  if (const auto* flag = std::get_if<bool>(&*value)) return *flag;
  // A stored " ON " becomes "on" and gives true, while "maybe" gives none and so the default.
  if (const auto* text = std::get_if<std::string>(&*value)) return booleanFromText(*text).value_or(defaultValue);
  return defaultValue;
}

std::optional<bool> storedBoolean(const UserDefaults& defaults, const std::string& key) {
  const auto value = defaults.object(key);
  // The pointer aims into what `value` holds, so `value` has to stay alive until the result is
  // copied out.
  const bool* flag = value ? std::get_if<bool>(&*value) : nullptr;
  if (flag == nullptr) return std::nullopt;
  return *flag;
}

std::optional<std::string> storedText(const UserDefaults& defaults, const std::string& key) {
  const auto value = defaults.object(key);
  const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::optional<bool> storedStrictBoolean(const UserDefaults& defaults, const std::string& key) {
  const auto value = defaults.object(key);
  if (!value) return std::nullopt;
  if (const auto* flag = std::get_if<bool>(&*value)) return *flag;
  if (const auto* number = std::get_if<std::int64_t>(&*value)) {
    // Compared exactly, not by truth value: 2 falls through to none instead of counting as true,
    // and so does 0.5 in the branch below.
    if (*number == 0 || *number == 1) return *number == 1;
  }
  if (const auto* number = std::get_if<double>(&*value)) {
    if (*number == 0 || *number == 1) return *number == 1;
  }
  return std::nullopt;
}

std::map<std::string, std::string> loadTextMapPreference(const UserDefaults& defaults, const std::string& key) {
  std::map<std::string, std::string> map;
  const auto stored = defaults.object(key);
  const auto* dictionary = stored ? std::get_if<UserDefaults::Dictionary>(&*stored) : nullptr;
  if (dictionary == nullptr) return map;
  for (const auto& [name, value] : *dictionary) {
    const auto* text = std::get_if<std::string>(&value);
    // One value of another kind drops the entries already collected: "a" as a text and "b" as a
    // number give an empty map, not a map with "a" alone.
    if (text == nullptr) return {};
    map.emplace(name, *text);
  }
  return map;
}

void storeTextMapPreference(UserDefaults& defaults, const std::string& key,
                            const std::map<std::string, std::string>& map) {
  UserDefaults::Dictionary dictionary;
  for (const auto& [name, value] : map) dictionary.emplace(name, value);
  defaults.set(key, std::move(dictionary));
}

std::set<std::string> loadTrimmedTextListPreference(const UserDefaults& defaults, const std::string& key) {
  std::set<std::string> items;
  const auto stored = defaults.object(key);
  const auto* list = stored ? std::get_if<std::vector<std::string>>(&*stored) : nullptr;
  if (list == nullptr) return items;
  // The set merges items that are equal after trimming: " a", "a " and a blank item give the
  // single item "a".
  for (const auto& item : *list)
    if (const auto trimmed = text::trim(item); !trimmed.empty()) items.insert(std::string(trimmed));
  return items;
}

}  // namespace velmora::mac
