#pragma once
// A foreground operation (a project Build or Clean, a server start) holds a lease on its project's
// Build Accelerator so background accelerator work stays off that project, and before it
// dispatches it stops that background work and waits a bounded time for it to settle.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/actor_task.hpp"
#include "support/main_coroutine.hpp"

namespace velmora::mac {

struct BuildAcceleratorForegroundOperationTarget {
  std::string projectKey;
  std::string applicationName;
  std::string ideAppPath;
  // None without a project, an Application or an absolute IDE path (kept standardized).
  static std::optional<BuildAcceleratorForegroundOperationTarget> make(std::string_view projectRoot,
                                                                       std::string_view applicationName,
                                                                       const std::optional<std::string>& ideAppPath);
  auto operator<=>(const BuildAcceleratorForegroundOperationTarget&) const = default;
};

struct BuildAcceleratorForegroundOperationLease {
  BuildAcceleratorForegroundOperationTarget target;
  std::string operationID;
  bool operator==(const BuildAcceleratorForegroundOperationLease&) const = default;
};

// The foreground operations active per target. Main actor only.
class BuildAcceleratorForegroundOperationCoordinator {
 public:
  BuildAcceleratorForegroundOperationLease begin(const BuildAcceleratorForegroundOperationTarget& target);
  // True once per lease; false for a lease already finished or never begun.
  bool finish(const BuildAcceleratorForegroundOperationLease& lease);
  // Any foreground operation on the project, whatever its Application and IDE.
  bool blocks(std::string_view projectKey) const;

 private:
  std::map<BuildAcceleratorForegroundOperationTarget, std::set<std::string>> operationIDsByTarget_;
};

enum class BuildAcceleratorForegroundPrerequisiteDecision { dispatch, reject, cancelled };

// The background work did not end in time after it was cancelled; the foreground operation was not
// started.
struct BuildAcceleratorForegroundPrerequisiteTimeoutError {
  static constexpr std::string_view message =
      "Build Accelerator background preparation did not settle after cancellation. The server action was not "
      "started; retry after the project update finishes.";
};

namespace BuildAcceleratorForegroundPrerequisiteGate {
// Waits the given time on the task's clock (a cancelled wait returns early).
using WaitForTimeout = std::function<Async<void>(TaskHandle, std::uint64_t)>;
// Cancels `tasks`, then answers `dispatch` once all of them have ended, `reject` once the
// maximum wait passed first, `cancelled` when `caller` is cancelled first: the first wins.
Async<BuildAcceleratorForegroundPrerequisiteDecision> decide(MainActor& actor, TaskHandle caller,
                                                             std::vector<TaskHandle> tasks,
                                                             std::uint64_t maximumWaitNanoseconds,
                                                             WaitForTimeout waitForTimeout = {});
}  // namespace BuildAcceleratorForegroundPrerequisiteGate

}  // namespace velmora::mac
