#pragma once
// Where the desktop app keeps its user defaults and how one value is written there, shared by the
// app's store and the engine's reader so both agree on the file: "$HOME/Library/Preferences/
// <domain>.json", one JSON object whose members map a key to a one-member object naming the
// value's type ({"bool": true}, {"int": 3}, {"double": 0.5}, {"string": "x"}, {"strings": ["a"]}).
// Header only: the app links no engine code.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::platform::user_defaults_store {

// The app's preferences domain.
inline constexpr std::string_view kAppDomain = "com.dunmere.velmora";

// The type tags of the stored values.
inline constexpr std::string_view kBoolType = "bool";
inline constexpr std::string_view kIntType = "int";
inline constexpr std::string_view kDoubleType = "double";
inline constexpr std::string_view kStringType = "string";
inline constexpr std::string_view kStringsType = "strings";

// The domain's file under HOME ("/" when HOME is unset).
inline std::filesystem::path preferences_file(std::string_view domain) {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / "Library/Preferences" / (std::string(domain) + ".json");
}

}  // namespace velmora::platform::user_defaults_store
