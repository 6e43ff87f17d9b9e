/*
 * Keeps a fence in memory in step with its file. Both factories end with a fence, bytes and
 * identity that describe the same file, and a successful update replaces all three together.
 * Updating and validating first prove that the file is still the held one, whereas the two
 * snapshot calls answer from memory. Once cleared, the handle refuses further updates, checks and
 * clears, yet `snapshot` still returns the last fence.
 */
#include "jps_state/fence_handle.hpp"

#include "confined_fs/replace.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;

namespace {

VelmoraError handle_error(std::string_view text) { return VelmoraError::message(std::string(text)); }

constexpr std::string_view kPoisoned = "durable broker fence lock is poisoned";
constexpr std::string_view kCleared = "durable broker fence is already cleared";

// Runs a caller's function under the lock; an exception leaving it poisons the handle.
template <typename F>
auto guarded(bool& poisoned, F&& body) {
  // Only an exception poisons; an error returned as a Status passes through and leaves the handle
  // usable. The flag is set before unwinding reaches the caller's lock guard, so the mutex still
  // covers the write.
  try {
    return body();
  } catch (...) {
    poisoned = true;
    throw;
  }
}

}  // namespace

Result<std::shared_ptr<DurableBrokerFenceHandle>> DurableBrokerFenceHandle::create(fs::path fence_path,
                                                                                   DurableBrokerFence fence) {
  // Persisting returns only the identity, so the bytes to hold are encoded here as well. They must
  // equal what was written, or the first reread would report a change.
  auto encoded = encode_durable_broker_fence(fence);
  if (!encoded) return handle_error("cannot encode durable broker fence: " + encoded.error().text());
  const PrivatePathIdentity identity = TRY(persist_durable_broker_fence(fence_path, fence, std::nullopt));
  return std::make_shared<DurableBrokerFenceHandle>(std::move(fence_path), std::move(fence),
                                                    FenceFileState{std::move(*encoded), identity});
}

std::shared_ptr<DurableBrokerFenceHandle> DurableBrokerFenceHandle::from_loaded(fs::path fence_path,
                                                                                DurableBrokerFenceSnapshot loaded) {
  return std::make_shared<DurableBrokerFenceHandle>(std::move(fence_path), std::move(loaded.fence),
                                                    std::move(loaded.file));
}

// Takes no lock itself: the caller must already hold the mutex, which cannot be locked twice by
// one thread.
Result<DurableBrokerFence> DurableBrokerFenceHandle::reread_held(std::string_view missing, std::string_view changed) {
  if (poisoned_) return handle_error(kPoisoned);
  if (!file_) return handle_error(kCleared);
  auto read = TRY(read_durable_broker_fence_snapshot(fence_path_, fence_.project_root));
  if (!read) return handle_error(missing);
  // Identity catches a file replaced by an equal copy, and the bytes catch another encoding of an
  // equal fence.
  if (read->file.identity != file_->identity || !(read->fence == fence_) || read->file.bytes != file_->bytes) {
    return handle_error(changed);
  }
  return std::move(read->fence);
}

Status DurableBrokerFenceHandle::update(const Change& change) {
  const std::lock_guard lock(mutex_);
  TRY(reread_held("durable broker fence disappeared before update",
                  "durable broker fence content or identity changed before update"));
  DurableBrokerFence copy = fence_;
  // The callback runs with the mutex held, so it must not call this handle's locking methods. It
  // edits a copy, so its error, or a failed write below, leaves the held state as it was.
  TRY(guarded(poisoned_, [&] { return change(copy); }));
  auto encoded = encode_durable_broker_fence(copy);
  if (!encoded) return handle_error("cannot encode durable broker fence: " + encoded.error().text());
  // Passing the held state as expected also refuses a file that changed after the reread above.
  const PrivatePathIdentity identity = TRY(persist_durable_broker_fence(fence_path_, copy, file_));
  fence_ = std::move(copy);
  file_ = FenceFileState{std::move(*encoded), identity};
  return ok();
}

Status DurableBrokerFenceHandle::validate(const Check& check) {
  const std::lock_guard lock(mutex_);
  const DurableBrokerFence on_disk =
      TRY(reread_held("durable broker fence disappeared before validation",
                      "durable broker fence content or identity changed before validation"));
  return guarded(poisoned_, [&] { return check(on_disk); });
}

Result<DurableBrokerFence> DurableBrokerFenceHandle::snapshot() {
  const std::lock_guard lock(mutex_);
  if (poisoned_) return handle_error(kPoisoned);
  return fence_;
}

std::optional<DurableBrokerFenceHandle::Held> DurableBrokerFenceHandle::try_snapshot() {
  const std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || poisoned_ || !file_) return std::nullopt;
  return Held{fence_, file_->identity};
}

Status DurableBrokerFenceHandle::clear() {
  const std::lock_guard lock(mutex_);
  if (poisoned_) return handle_error(kPoisoned);
  if (!file_) return handle_error(kCleared);
  if (!fence_path_.has_parent_path() || fence_path_.parent_path() == fence_path_) {
    return handle_error("durable broker fence path has no private parent");
  }
  const confined_fs::FileIdentity identity{static_cast<std::int64_t>(file_->identity.device), file_->identity.inode};
  const auto removed = confined_fs::compare_replace_with_identity_and_cleanup_hook(
      fence_path_.parent_path(), fence_path_, std::string_view(file_->bytes), identity, std::nullopt, kFenceByteLimit,
      true, "settled durable broker fence", nullptr, nullptr);
  if (!removed) return handle_error(removed.error().text());
  // Marked as cleared only after the removal succeeded; a failed one keeps the bytes and identity,
  // so `clear` can be called again.
  file_.reset();
  return ok();
}

}  // namespace velmora::headless_jps
