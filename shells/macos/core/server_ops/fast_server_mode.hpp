#pragma once
// Fast Server Mode from the app's side: the user's choice to apply it automatically to eligible
// PolicyCenter Applications, the opt-outs that the user's own switching leaves behind, and the rule
// that picks the next Application due for automatic application. The engine calls are members of
// the engine client.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine_client/ide_discovery_records.hpp"
#include "platform/user_defaults.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

struct AutomaticFastServerModeTarget {
  std::string projectRoot;  // a project key
  std::string applicationName;
  // The project key and the trimmed name; none when either is empty.
  static std::optional<AutomaticFastServerModeTarget> make(std::string_view projectRoot,
                                                           std::string_view applicationName);
  std::string id() const { return projectRoot + '\0' + applicationName; }
  bool operator==(const AutomaticFastServerModeTarget&) const = default;
  auto operator<=>(const AutomaticFastServerModeTarget&) const = default;
};

// The facts `eligibleTarget` weighs for one project.
struct AutomaticFastServerModeCandidate {
  bool isEnabled = false;
  bool hasFreshEngineAuthority = false;
  std::string projectRoot;
  std::string selectedApplicationName;
  std::vector<std::string> selectableApplications;
  bool isPolicyCenter = false;
  std::optional<IdeDiscoveryFastServerMode> fastServerMode;
  bool isEnvironmentSavePending = false;
  bool isApplicationPortSavePending = false;
};

namespace AutomaticFastServerModePreference {
inline const std::string userDefaultsKey = "automaticallyAppliesFastServerMode";
inline const std::string manualOptOutTargetsUserDefaultsKey = "automaticFastServerModeManualOptOutTargets";
inline constexpr bool defaultValue = true;

bool load(const UserDefaults& defaults);
void persist(bool value, UserDefaults& defaults);
// Unreadable data reads as no opt-outs; every target is rebuilt (normalized) on the way in.
std::set<AutomaticFastServerModeTarget> loadManualOptOutTargets(const UserDefaults& defaults);
void persistManualOptOutTargets(const std::set<AutomaticFastServerModeTarget>& targets, UserDefaults& defaults);
// Switching a target on forgets its opt-out; switching it off records one.
std::set<AutomaticFastServerModeTarget> applyingManualSelection(bool enabled,
                                                                const AutomaticFastServerModeTarget& target,
                                                                std::set<AutomaticFastServerModeTarget> targets);
std::set<AutomaticFastServerModeTarget> removingManualOptOuts(std::string_view projectRoot,
                                                              std::set<AutomaticFastServerModeTarget> targets);
std::optional<AutomaticFastServerModeTarget> eligibleTarget(
    const AutomaticFastServerModeCandidate& candidate,
    const std::set<AutomaticFastServerModeTarget>& manualOptOutTargets);
}  // namespace AutomaticFastServerModePreference

}  // namespace velmora::mac
