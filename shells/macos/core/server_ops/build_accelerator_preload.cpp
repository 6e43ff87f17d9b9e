/*
 * Turns a preload target into one engine prepare or release through the scanner client, and
 * reduces the outcome to success or an error. The engine is located first on every call, and a
 * failed lookup is returned before the scanner is used. Both kinds of release share one helper and
 * differ in their time limit alone.
 */
#include "server_ops/build_accelerator_preload.hpp"

#include "runner/engine_binary_locator.hpp"

namespace velmora::mac {

namespace {

// The report is not used: the client has already checked that it proves the asked state.
template <class T>
EngineResult<void> dropped(EngineResult<T> result) {
  // The error is moved on unchanged, so callers can still tell a cancellation from other failures.
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

}  // namespace

EngineResult<void> ProcessScannerBuildAcceleratorPreloadExecutor::prepareBuildAccelerator(
    const BuildAcceleratorPreloadTarget& target, std::stop_token cancellation) {
  // Nothing is cached between calls. The target's projectID is not handed to the scanner, which
  // gets the root, Application and IDE path.
  const auto executable =
      EngineBinaryLocator::resolve(location_.environment, location_.bundle, location_.currentDirectory);
  if (!executable) return std::unexpected(executable.error());
  return dropped(scanner_->prepareBuildAccelerator(*executable, target.projectRoot, target.applicationName,
                                                   target.ideAppPath, prepareTimeoutSeconds, cancellation));
}

EngineResult<void> ProcessScannerBuildAcceleratorPreloadExecutor::releaseBuildAccelerator(
    const BuildAcceleratorPreloadTarget& target, std::stop_token cancellation) {
  return release(target, releaseTimeoutSeconds, cancellation);
}

EngineResult<void> ProcessScannerBuildAcceleratorPreloadExecutor::releaseBuildAcceleratorForApplicationTermination(
    const BuildAcceleratorPreloadTarget& target, std::stop_token cancellation) {
  // Allows 30 seconds where the ordinary release allows 120.
  return release(target, terminationReleaseTimeoutSeconds, cancellation);
}

EngineResult<void> ProcessScannerBuildAcceleratorPreloadExecutor::release(const BuildAcceleratorPreloadTarget& target,
                                                                          double timeoutSeconds,
                                                                          std::stop_token cancellation) {
  const auto executable =
      EngineBinaryLocator::resolve(location_.environment, location_.bundle, location_.currentDirectory);
  if (!executable) return std::unexpected(executable.error());
  return dropped(scanner_->releaseBuildAccelerator(*executable, target.projectRoot, target.applicationName,
                                                   target.ideAppPath, timeoutSeconds, cancellation));
}

}  // namespace velmora::mac
