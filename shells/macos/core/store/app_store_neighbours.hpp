#pragma once
// The store's side of each controller's neighbours: every call a controller makes into another
// concern arrives here and goes on to the concern that owns it: the foreground command's here, each
// controller family's in its own header, all of them included. Only the store's own sources
// include this.

#include "store/app_store.hpp"
#include "store/app_store_account_neighbours.hpp"            // IWYU pragma: export
#include "store/app_store_build_accelerator_neighbours.hpp"  // IWYU pragma: export
#include "store/app_store_command_grid_neighbours.hpp"       // IWYU pragma: export
#include "store/app_store_device_clone_neighbours.hpp"       // IWYU pragma: export
#include "store/app_store_devices_neighbours.hpp"            // IWYU pragma: export
#include "store/app_store_discovery_neighbours.hpp"          // IWYU pragma: export
#include "store/app_store_ide_sessions_neighbours.hpp"       // IWYU pragma: export
#include "store/app_store_ide_settings_neighbours.hpp"       // IWYU pragma: export
#include "store/app_store_notifications_neighbours.hpp"      // IWYU pragma: export
#include "store/app_store_project_builds_neighbours.hpp"     // IWYU pragma: export
#include "store/app_store_project_neighbours.hpp"            // IWYU pragma: export
#include "store/app_store_remote_lifecycle_neighbours.hpp"   // IWYU pragma: export
#include "store/app_store_server_lifecycle_neighbours.hpp"   // IWYU pragma: export
#include "store/app_store_server_tools_neighbours.hpp"       // IWYU pragma: export

namespace velmora::mac {

class AppStore::ForegroundCommandNeighbours final : public ForegroundCommandController::Neighbours {
 public:
  explicit ForegroundCommandNeighbours(AppStore& store) : store_(store) {}
  void foregroundRunningChanged() override;
  void holdStartupReadinessOwnerKey(const std::string& key) override;
  void releaseStartupReadinessOwnerKey(const std::string& key) override;
  std::optional<std::string> currentProjectDeleteKey() const override;
  void cancelProjectDelete(const std::string& deleteKey) override;

 private:
  AppStore& store_;
};

}  // namespace velmora::mac
