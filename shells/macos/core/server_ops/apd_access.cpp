#include "server_ops/apd_access.hpp"

#include "text/text.hpp"

namespace velmora::mac {

std::set<std::string> APDAccessPreference::loadEnabledIDEIDs(UserDefaults& defaults) {
  std::set<std::string> identifiers;
  if (const auto stored = defaults.object(enabledIDEIDsUserDefaultsKey)) {
    if (const auto* list = std::get_if<std::vector<std::string>>(&*stored)) {
      for (const auto& id : *list) {
        if (!text::trim(id).empty()) identifiers.insert(id);
      }
    }
  }
  const auto legacy = defaults.object(legacyPortalURLsUserDefaultsKey);
  if (!legacy) return identifiers;
  if (const auto* dictionary = std::get_if<UserDefaults::Dictionary>(&*legacy)) {
    for (const auto& [id, value] : *dictionary) {
      const auto* address = std::get_if<std::string>(&value);
      if (!text::trim(id).empty() && address != nullptr && !text::trim(*address).empty()) identifiers.insert(id);
    }
  }
  persistEnabledIDEIDs(identifiers, defaults);
  return identifiers;
}

void APDAccessPreference::persistEnabledIDEIDs(const std::set<std::string>& identifiers, UserDefaults& defaults) {
  std::vector<std::string> sorted;
  for (const auto& id : identifiers) {
    if (!text::trim(id).empty()) sorted.push_back(id);  // the set keeps plain string order
  }
  defaults.set(enabledIDEIDsUserDefaultsKey, std::move(sorted));
  defaults.remove(legacyPortalURLsUserDefaultsKey);
}

}  // namespace velmora::mac
