#pragma once
// The store's side of the neighbours of discovery: the discovered projects, their enrichment and
// the toolchain inventory. Only the store's own sources include this.

#include "store/app_store.hpp"

namespace velmora::mac {

class AppStore::DiscoveryNeighbours final : public DiscoveryController::Neighbours {
 public:
  explicit DiscoveryNeighbours(AppStore& store) : store_(store) {}
  bool monitoringDesiredActive() const override;
  bool isProcessMonitoringActive() const override;

 private:
  AppStore& store_;
};

}  // namespace velmora::mac
