#pragma once
// How the app's preference readers take stored values: a stored Boolean as it is, and a text that
// stands for one trimmed and lower-cased ("1", "true", "yes", "on" and "0", "false", "no", "off").
// Readers never fail; anything else gives the reader's default.

#include <optional>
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

}  // namespace velmora::mac
