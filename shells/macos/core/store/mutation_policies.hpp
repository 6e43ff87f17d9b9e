#pragma once
// Whether the store may do live workspace work at all (never inside a test runtime), and which
// project roots its automatic project changes must never touch (from
// VELMORA_AUTOMATIC_PROJECT_MUTATION_EXCLUDED_ROOTS). Both are decided once, when the store is
// built. Pure.

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace velmora::mac {

namespace AppStoreLiveWorkspaceOperationPolicy {
bool allowsLiveWorkspaceOperations(const std::map<std::string, std::string>& environment, std::string_view processName,
                                   bool hasXCTestRuntime);
}

namespace AppStoreAutomaticProjectMutationPolicy {
inline constexpr std::string_view environmentKey = "VELMORA_AUTOMATIC_PROJECT_MUTATION_EXCLUDED_ROOTS";
struct Exclusions {
  std::set<std::string> rootKeys;
  bool blocksAllAutomaticMutations = false;
  bool operator==(const Exclusions&) const = default;
  static Exclusions none() { return {}; }
  static Exclusions invalid() { return {{}, true}; }
};
enum class Origin { automatic, explicitAction };
Exclusions exclusions(const std::map<std::string, std::string>& environment);
}  // namespace AppStoreAutomaticProjectMutationPolicy

}  // namespace velmora::mac
