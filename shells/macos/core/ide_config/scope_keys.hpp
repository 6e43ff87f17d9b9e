#pragma once
// The scope keys that address one Application of one project of one IDE entry, for the three
// settings the app changes through the engine (port, environment, VM arguments). Each component is
// base64-encoded, so the "|" between them is unambiguous whatever a path or name holds; a key of
// one kind never belongs to an IDE when asked as another kind.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::mac {

struct IDEApplicationPortScope {
  static std::optional<std::string> key(std::string_view ideID, std::string_view projectRoot,
                                        std::string_view applicationName);
  // For every Application of the project: the Application takes no part.
  static bool belongsToIDE(std::string_view key, std::string_view ideID, std::string_view projectRoot);
};

struct IDEApplicationVMArgumentsScope {
  static std::optional<std::string> key(std::string_view ideID, std::string_view projectRoot,
                                        std::string_view applicationName);
  static bool belongsToIDE(std::string_view key, std::string_view ideID, std::string_view projectRoot);
};

struct IDEEnvironmentPreference {
  static std::optional<std::string> key(std::string_view ideID, std::string_view projectRoot,
                                        std::string_view applicationName);
  static bool belongsToIDE(std::string_view key, std::string_view ideID, std::string_view projectRoot);
};

}  // namespace velmora::mac
