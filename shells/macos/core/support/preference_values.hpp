#pragma once
// How the app's preference readers take stored values: a stored Boolean as it is, and a text that
// stands for one trimmed and lower-cased ("1", "true", "yes", "on" and "0", "false", "no", "off").
// Readers never fail; anything else gives the reader's default. The text maps are written back as
// dictionaries of texts.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/user_defaults.hpp"

namespace velmora::mac {

// The Boolean a text stands for; none for any other text.
std::optional<bool> booleanFromText(std::string_view text);

// The stored Boolean, or the Boolean a stored text stands for, else `defaultValue`.
bool loadBooleanPreference(const UserDefaults& defaults, const std::string& key, bool defaultValue);

// The stored Boolean, if the value under the key is one.
std::optional<bool> storedBoolean(const UserDefaults& defaults, const std::string& key);

// The stored Boolean under `key`, or a stored number that is exactly 0 or 1; nothing else counts.
std::optional<bool> storedStrictBoolean(const UserDefaults& defaults, const std::string& key);

// The stored text, if the value under the key is one.
std::optional<std::string> storedText(const UserDefaults& defaults, const std::string& key);

// A stored dictionary of texts; empty when the value is anything else or holds a value that is not a text.
std::map<std::string, std::string> loadTextMapPreference(const UserDefaults& defaults, const std::string& key);
void storeTextMapPreference(UserDefaults& defaults, const std::string& key,
                            const std::map<std::string, std::string>& map);

// The trimmed, non-empty items of a stored list of texts.
std::set<std::string> loadTrimmedTextListPreference(const UserDefaults& defaults, const std::string& key);

}  // namespace velmora::mac
