#include "server_ops/fast_server_mode.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "overview/overview_process_grouping.hpp"
#include "support/decoding_fields.hpp"
#include "support/preference_values.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

struct StoredTarget {
  std::string projectRoot, applicationName;
};

Decoded<StoredTarget> decodeStoredTarget(const Value& value) {
  using R = StoredTarget;
  static const auto kTable =
      decoding::table<R>("AutomaticFastServerModeTarget", decoding::required("projectRoot", &R::projectRoot, string),
                         decoding::required("applicationName", &R::applicationName, string));
  return kTable.decode(value);
}

}  // namespace

std::optional<AutomaticFastServerModeTarget> AutomaticFastServerModeTarget::make(std::string_view projectRoot,
                                                                                 std::string_view applicationName) {
  std::string root = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  std::string name(text::trim(applicationName));
  if (root.empty() || name.empty()) return std::nullopt;
  return AutomaticFastServerModeTarget{std::move(root), std::move(name)};
}

bool AutomaticFastServerModePreference::load(const UserDefaults& defaults) {
  return loadBooleanPreference(defaults, userDefaultsKey, defaultValue);
}

void AutomaticFastServerModePreference::persist(bool value, UserDefaults& defaults) {
  defaults.set(userDefaultsKey, value);
}

std::set<AutomaticFastServerModeTarget> AutomaticFastServerModePreference::loadManualOptOutTargets(
    const UserDefaults& defaults) {
  const auto value = defaults.object(manualOptOutTargetsUserDefaultsKey);
  const auto* data = value ? std::get_if<UserDefaults::Data>(&*value) : nullptr;
  if (data == nullptr) return {};
  const auto stored = decodeDocument(data->bytes, [](const Value& v) { return list(v, decodeStoredTarget); });
  if (!stored) return {};
  std::set<AutomaticFastServerModeTarget> targets;
  for (const auto& t : *stored) {
    if (auto target = AutomaticFastServerModeTarget::make(t.projectRoot, t.applicationName)) targets.insert(*target);
  }
  return targets;
}

void AutomaticFastServerModePreference::persistManualOptOutTargets(
    const std::set<AutomaticFastServerModeTarget>& targets, UserDefaults& defaults) {
  // The set's order is by root, then by Application name.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& t : targets) {
    array.push_back(nlohmann::ordered_json{{"projectRoot", t.projectRoot}, {"applicationName", t.applicationName}});
  }
  std::string encoded;
  try {
    encoded = array.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // text that is not UTF-8 cannot be written: the stored value stays
  }
  defaults.set(manualOptOutTargetsUserDefaultsKey, UserDefaults::Data{std::move(encoded)});
}

std::set<AutomaticFastServerModeTarget> AutomaticFastServerModePreference::applyingManualSelection(
    bool enabled, const AutomaticFastServerModeTarget& target, std::set<AutomaticFastServerModeTarget> targets) {
  if (enabled) {
    targets.erase(target);
  } else {
    targets.insert(target);
  }
  return targets;
}

std::set<AutomaticFastServerModeTarget> AutomaticFastServerModePreference::removingManualOptOuts(
    std::string_view projectRoot, std::set<AutomaticFastServerModeTarget> targets) {
  const std::string root = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (root.empty()) return targets;
  std::erase_if(targets, [&](const auto& t) { return t.projectRoot == root; });
  return targets;
}

std::optional<AutomaticFastServerModeTarget> AutomaticFastServerModePreference::eligibleTarget(
    const AutomaticFastServerModeCandidate& c, const std::set<AutomaticFastServerModeTarget>& manualOptOutTargets) {
  if (!c.isEnabled || !c.hasFreshEngineAuthority || !c.isPolicyCenter || c.isEnvironmentSavePending ||
      c.isApplicationPortSavePending) {
    return std::nullopt;
  }
  if (std::ranges::find(c.selectableApplications, c.selectedApplicationName) == c.selectableApplications.end()) {
    return std::nullopt;
  }
  if (!c.fastServerMode || !c.fastServerMode->supportsConfiguration()) return std::nullopt;
  if (c.fastServerMode->effectiveEnabled && !c.fastServerMode->needsAutomaticProjectRecipeReconciliation()) {
    return std::nullopt;
  }
  auto target = AutomaticFastServerModeTarget::make(c.projectRoot, c.selectedApplicationName);
  if (!target || manualOptOutTargets.contains(*target)) return std::nullopt;
  return target;
}

}  // namespace velmora::mac
