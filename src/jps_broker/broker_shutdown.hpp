#pragma once
// The broker's last durable act: its children settled, it removes its own artifacts in a fixed
// order (marker first, then watcher, socket and token with a sync, checkpoint, fence, and the
// marker last), each only while its recorded identity still matches. On any failure the marker
// stays, and the fence too unless only the marker's own removal failed, so that the next broker
// for the project settles what is left; the checkpoint is then invalidated.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_state/fence_handle.hpp"
#include "jps_state/private_files.hpp"
#include "jps_state/shutdown_marker.hpp"
#include "jps_watch/source_journal.hpp"

namespace velmora::headless_jps {

// The broker's own artifacts as its start-up made them. Dropped without a synced removal, it
// removes the socket and token by identity (failures discarded); it never touches the marker,
// the fence or the checkpoint.
class BrokerCleanup {
 public:
  BrokerCleanup(BrokerPaths paths, std::filesystem::path project_root, PrivatePathIdentity socket,
                PrivatePathIdentity token);
  BrokerCleanup(const BrokerCleanup&) = delete;
  BrokerCleanup& operator=(const BrokerCleanup&) = delete;
  ~BrokerCleanup();

  Status install_shutdown_marker(DurableBrokerFenceHandle& fence) { return marker_.install(fence); }
  Status clear_shutdown_marker() { return marker_.clear(); }
  Status remove_socket();
  Status remove_token();
  Status sync_artifact_removal();
  // Why no client can reach the broker any more: its socket or token gone, replaced, or (the
  // token) no longer `token`. Nothing while both are as the broker made them.
  std::optional<std::string> lost_endpoint(std::string_view token) const;

  const BrokerPaths& paths() const noexcept { return paths_; }
  const std::filesystem::path& project_root() const noexcept { return project_root_; }

  // Set once the health-bound IDE compiler-preload lease is active, cleared once it was restored.
  bool preload_restore_pending() const noexcept { return preload_restore_pending_; }
  void set_preload_restore_pending(bool pending) noexcept { preload_restore_pending_ = pending; }

 private:
  BrokerPaths paths_;
  std::filesystem::path project_root_;
  PrivatePathIdentity socket_;
  PrivatePathIdentity token_;
  ShutdownMarkerInstallation marker_;
  bool preload_restore_pending_ = false;
  bool socket_removed_ = false;
  bool token_removed_ = false;
  bool removal_synced_ = false;
};

// The commit's steps; each is idempotent within one commit.
class BrokerShutdownCommitOperations {
 public:
  virtual ~BrokerShutdownCommitOperations() = default;
  virtual Status install_shutdown_marker() = 0;
  virtual Status settle_watcher() = 0;
  virtual Status remove_socket() = 0;
  virtual Status remove_token() = 0;
  virtual Status sync_artifact_removal() = 0;
  virtual Status finalize_restart_checkpoint(bool preserve) = 0;
  virtual Status clear_fence() = 0;
  virtual Status clear_shutdown_marker() = 0;
  virtual Status invalidate_restart_checkpoint() = 0;
};

// The live broker's view: its source snapshot, cleanup and fence handle.
class LiveBrokerShutdownCommit final : public BrokerShutdownCommitOperations {
 public:
  LiveBrokerShutdownCommit(SourceSnapshot& snapshot, BrokerCleanup& cleanup,
                           std::shared_ptr<DurableBrokerFenceHandle> fence)
      : snapshot_(snapshot), cleanup_(cleanup), fence_(std::move(fence)) {}
  Status install_shutdown_marker() override { return cleanup_.install_shutdown_marker(*fence_); }
  Status settle_watcher() override;
  Status remove_socket() override { return cleanup_.remove_socket(); }
  Status remove_token() override { return cleanup_.remove_token(); }
  Status sync_artifact_removal() override { return cleanup_.sync_artifact_removal(); }
  Status finalize_restart_checkpoint(bool preserve) override;
  Status clear_fence() override { return fence_->clear(); }
  Status clear_shutdown_marker() override { return cleanup_.clear_shutdown_marker(); }
  Status invalidate_restart_checkpoint() override;

 private:
  SourceSnapshot& snapshot_;
  BrokerCleanup& cleanup_;
  std::shared_ptr<DurableBrokerFenceHandle> fence_;
};

// The new text becomes the error, or is joined after it.
void append_broker_shutdown_error(std::optional<std::string>& accumulated, std::string_view text);

// `settlement_error` is what went wrong before (the children's settlement); returns the final
// error text, in the order the failures arose.
Status commit_broker_shutdown(BrokerShutdownCommitOperations& commit, std::optional<std::string> settlement_error,
                              bool preserve_restart_checkpoint);

}  // namespace velmora::headless_jps
