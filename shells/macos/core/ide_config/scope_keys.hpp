#pragma once
// The scope keys that address one Application of one project of one IDE entry, for the three
// settings the app changes through the engine (port, environment, VM arguments). Each component is
// base64-encoded, so the "|" between them is unambiguous whatever a path or name holds; a key of
// one kind never belongs to an IDE when asked as another kind.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::mac {

// The port texts a settings field accepts: decimal ASCII digits between blanks, 1 to 65535.
struct IDEApplicationPort {
  static constexpr std::uint16_t validRangeLowerBound = 1;
  static constexpr std::uint16_t validRangeUpperBound = 65535;
  static std::optional<std::uint16_t> parse(std::string_view text);
  // "Enter a port from 1 to 65535." for a text `parse` refuses.
  static std::optional<std::string> validationMessage(std::string_view text);
};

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

// The environment key, and the map of remembered environment choices (environment key, or the
// bare trimmed IDE id of the earlier format, to environment name). Each map operation returns a
// new map.
struct IDEEnvironmentPreference {
  using Selections = std::map<std::string, std::string>;
  static std::optional<std::string> key(std::string_view ideID, std::string_view projectRoot,
                                        std::string_view applicationName);
  static bool belongsToIDE(std::string_view key, std::string_view ideID, std::string_view projectRoot);
  // The key's decoded Application; none unless every component decodes.
  static std::optional<std::string> applicationName(std::string_view key);
  // The first of `options` equal to `name` ignoring case, in the option's own spelling.
  static std::optional<std::string> offeredSpelling(const std::vector<std::string>& options, std::string_view name);
  // Moves the earlier entry of the IDE to the Application's key, in the spelling of the first
  // available environment equal to it ignoring case (dropped when none is); a current value wins.
  static Selections migratingLegacySelection(const Selections& in, std::string_view ideID,
                                             std::string_view projectRoot, std::string_view applicationName,
                                             const std::vector<std::string>& availableEnvironments);
  // Without the earlier entry and every key of the IDE and project, for all Applications.
  static Selections removingSelections(const Selections& from, std::string_view ideID, std::string_view projectRoot);
  static Selections removingLegacySelection(const Selections& from, std::string_view ideID);
};

}  // namespace velmora::mac
