#pragma once
// The one in-process owner of a project's fence file. It holds the fence with the exact bytes
// and file identity last written or read, and never overwrites a file that changed behind its
// back: an update rereads the file, requires it to be byte for byte and inode for inode what was
// held, applies the caller's change to a copy and commits it by compare-and-replace; `clear`
// removes by compare-before-remove. One mutex serialises every operation, file work included.
// A holder that leaves the lock through an exception poisons the handle for good.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "error/result.hpp"
#include "jps_state/broker_fence.hpp"
#include "jps_state/fence_file.hpp"

namespace velmora::headless_jps {

class DurableBrokerFenceHandle {
 public:
  using Change = std::function<Status(DurableBrokerFence&)>;
  using Check = std::function<Status(const DurableBrokerFence&)>;

  // Persists a new fence file (it must not exist yet).
  static Result<std::shared_ptr<DurableBrokerFenceHandle>> create(std::filesystem::path fence_path,
                                                                  DurableBrokerFence fence);
  // Binds a fence read from the file with its exact bytes and identity; touches nothing.
  static std::shared_ptr<DurableBrokerFenceHandle> from_loaded(std::filesystem::path fence_path,
                                                               DurableBrokerFenceSnapshot loaded);

  Status update(const Change& change);
  Status validate(const Check& check);
  Result<DurableBrokerFence> snapshot();
  Status clear();

  // The held fence and its file identity, taken only if the lock is free at once; none (busy)
  // while another holder has it, once poisoned, or once cleared. Never touches the file.
  struct Held {
    DurableBrokerFence fence;
    PrivatePathIdentity identity;
  };
  std::optional<Held> try_snapshot();

  const std::filesystem::path& fence_path() const noexcept { return fence_path_; }

  DurableBrokerFenceHandle(std::filesystem::path fence_path, DurableBrokerFence fence, FenceFileState file)
      : fence_path_(std::move(fence_path)), fence_(std::move(fence)), file_(std::move(file)) {}

 private:
  // The file as it is now, proved to be the held one; `missing` and `changed` name the operation.
  Result<DurableBrokerFence> reread_held(std::string_view missing, std::string_view changed);

  const std::filesystem::path fence_path_;
  std::mutex mutex_;
  bool poisoned_ = false;
  DurableBrokerFence fence_;
  std::optional<FenceFileState> file_;  // none once cleared
};

}  // namespace velmora::headless_jps
