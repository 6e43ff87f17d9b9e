#include "store/app_store_discovery_neighbours.hpp"

namespace velmora::mac {

bool AppStore::DiscoveryNeighbours::monitoringDesiredActive() const { return store_.monitoringDesiredActive_; }

bool AppStore::DiscoveryNeighbours::isProcessMonitoringActive() const { return store_.isProcessMonitoringActive(); }

}  // namespace velmora::mac
