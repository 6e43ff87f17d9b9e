#pragma once
// The gateway through which the store prepares and releases the selected project's Build
// Accelerator broker in advance: each call locates the engine and runs its prepare or release
// once for the target, blocking its thread; cancelling the stop token ends the engine run.

#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "engine_client/process_scanner_client.hpp"
#include "platform/app_bundle.hpp"
#include "runner/engine_command.hpp"

namespace velmora::mac {

struct BuildAcceleratorPreloadTarget {
  std::string projectID;
  std::string projectRoot;
  std::string applicationName;
  std::string ideAppPath;
  bool operator==(const BuildAcceleratorPreloadTarget&) const = default;
};

// Success is the absence of an error; a cancelled call fails with `CancellationError`.
class BuildAcceleratorPreloadExecuting {
 public:
  virtual ~BuildAcceleratorPreloadExecuting() = default;
  virtual EngineResult<void> prepareBuildAccelerator(const BuildAcceleratorPreloadTarget& target,
                                                     std::stop_token cancellation) = 0;
  virtual EngineResult<void> releaseBuildAccelerator(const BuildAcceleratorPreloadTarget& target,
                                                     std::stop_token cancellation) = 0;
  // The release at quit, with the short time-out the quit can afford.
  virtual EngineResult<void> releaseBuildAcceleratorForApplicationTermination(
      const BuildAcceleratorPreloadTarget& target, std::stop_token cancellation) = 0;
};

// Where the engine is looked for: the store's environment, bundle and current directory.
struct EngineLocation {
  std::map<std::string, std::string> environment;
  AppBundle bundle;
  std::string currentDirectory;
};

class ProcessScannerBuildAcceleratorPreloadExecutor final : public BuildAcceleratorPreloadExecuting {
 public:
  static constexpr double prepareTimeoutSeconds = 600;
  static constexpr double releaseTimeoutSeconds = 120;
  static constexpr double terminationReleaseTimeoutSeconds = 30;

  ProcessScannerBuildAcceleratorPreloadExecutor(std::shared_ptr<ProcessScannerClient> scanner, EngineLocation location)
      : scanner_(std::move(scanner)), location_(std::move(location)) {}

  EngineResult<void> prepareBuildAccelerator(const BuildAcceleratorPreloadTarget& target,
                                             std::stop_token cancellation) override;
  EngineResult<void> releaseBuildAccelerator(const BuildAcceleratorPreloadTarget& target,
                                             std::stop_token cancellation) override;
  EngineResult<void> releaseBuildAcceleratorForApplicationTermination(const BuildAcceleratorPreloadTarget& target,
                                                                      std::stop_token cancellation) override;

 private:
  EngineResult<void> release(const BuildAcceleratorPreloadTarget& target, double timeoutSeconds,
                             std::stop_token cancellation);
  std::shared_ptr<ProcessScannerClient> scanner_;
  EngineLocation location_;
};

}  // namespace velmora::mac
