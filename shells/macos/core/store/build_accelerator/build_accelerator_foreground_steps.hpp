#pragma once
// What a foreground run (a project Build, a server start, a command of the grid) asks of the Build
// Accelerator around itself: whether its gate wants it on, the exact selection the run must be for,
// and the operation that holds the accelerator's automatic work back until the run ends. The Build
// Accelerator's controller answers it; the concerns that run such work reach it through their
// neighbours' `buildAcceleratorForeground()`.

#include <memory>
#include <optional>
#include <string>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "store/neighbour_services.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

class BuildAcceleratorForegroundSteps {
 public:
  virtual bool isBuildAcceleratorGatedDesiredEnabled(const IdeDiscoveryEntry& entry) const = 0;
  // False after publishing the refusal.
  virtual bool requireExactBuildAcceleratorSelection(const IdeDiscoveryEntry& entry, const std::string& applicationName,
                                                     const std::optional<std::string>& ideAppPath,
                                                     const std::string& actionTitle) = 0;
  virtual std::shared_ptr<BuildAcceleratorForegroundOperation> beginBuildAcceleratorForegroundOperation(
      const std::string& projectRoot, const std::string& applicationName,
      const std::optional<std::string>& ideAppPath) = 0;
  virtual Async<EngineResult<void>> awaitBuildAcceleratorForegroundPrerequisites(
      TaskHandle task, std::shared_ptr<BuildAcceleratorForegroundOperation> operation) = 0;
  virtual void finishBuildAcceleratorForegroundOperation(
      const std::shared_ptr<BuildAcceleratorForegroundOperation>& operation) = 0;
  // The run has ended: the automatic work resumes, with any missing guidance synchronized.
  virtual void resumeBuildAcceleratorAutomaticWorkAfterForeground(const IdeDiscoveryEntry& entry) = 0;

 protected:
  ~BuildAcceleratorForegroundSteps() = default;
};

}  // namespace velmora::mac
