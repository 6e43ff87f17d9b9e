// The project mutation guards: the composition root's one check, across every concern that changes
// a project's files, that the root is a visible absolute project, that the app is not quitting,
// and (for automatic changes) that the root is not excluded.

#include "store/app_store.hpp"

#include "ide_config/startup_presentation.hpp"
#include "overview/overview_process_grouping.hpp"

namespace velmora::mac {

bool AppStore::allowsAutomaticProjectMutation(const std::string& projectRoot) const {
  if (isPreparingForApplicationTermination_ || !isAbsolutePathText(projectRoot) ||
      !IDEProjectPresentationPolicy::isVisibleProjectRoot(projectRoot))
    return false;
  const auto key = OverviewProcessGrouping::normalizedProjectPath(projectRoot);
  if (key.empty() || automaticProjectMutationExclusions_.blocksAllAutomaticMutations) return false;
  return !automaticProjectMutationExclusions_.rootKeys.contains(key);
}

bool AppStore::allowsProjectMutation(const std::string& projectRoot,
                                     AppStoreAutomaticProjectMutationPolicy::Origin origin) const {
  if (origin == AppStoreAutomaticProjectMutationPolicy::Origin::automatic)
    return allowsAutomaticProjectMutation(projectRoot);
  return !isPreparingForApplicationTermination_ && isAbsolutePathText(projectRoot) &&
         IDEProjectPresentationPolicy::isVisibleProjectRoot(projectRoot) &&
         !OverviewProcessGrouping::normalizedProjectPath(projectRoot).empty();
}

}  // namespace velmora::mac
