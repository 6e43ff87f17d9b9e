// Project web resources build from the app: one engine run per project that rebuilds (or, for a
// dry run, plans) the project's front-end assets, stopped through the run's private marker and
// retired only once the engine has confirmed that every process it started is gone.

#include "overview/overview_process_grouping.hpp"
#include "store/app_store.hpp"

namespace velmora::mac {

bool AppStore::isProjectWebResourcesActive(const IdeDiscoveryEntry& entry) const {
  return projectWebResourcesOperations().contains(OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()));
}

}  // namespace velmora::mac
