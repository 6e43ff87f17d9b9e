/*
 * Ends the broker's ownership of its project on disk, and tells a serving broker whether its
 * endpoint is still its own. commit_broker_shutdown runs the steps in order through an operations
 * interface, whose live form passes them on to one BrokerCleanup, the source snapshot and the
 * fence handle. BrokerCleanup keeps a flag for each removal and for the sync, so the commit's
 * failure path can run the same steps again without repeating what succeeded. Its destructor does
 * the removal when no commit got as far as the sync.
 */
#include "jps_broker/broker_shutdown.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include <functional>
#include <initializer_list>

#include "jps_state/broker_token.hpp"
#include "jps_state/owned_child_settlement.hpp"
#include "jps_state/private_files.hpp"
#include "paths/display.hpp"

namespace velmora::headless_jps {

// The marker is built from the members, not from the parameters, which have been moved from by
// then. paths_ and project_root_ must therefore stay declared before marker_.
BrokerCleanup::BrokerCleanup(BrokerPaths paths, std::filesystem::path project_root, PrivatePathIdentity socket,
                             PrivatePathIdentity token)
    : paths_(std::move(paths)),
      project_root_(std::move(project_root)),
      socket_(socket),
      token_(token),
      marker_(paths_, project_root_) {}

BrokerCleanup::~BrokerCleanup() {
  // The sync refuses to run until both removals have settled, so the first failure ends the
  // attempt here.
  if (removal_synced_) return;
  if (!remove_socket()) return;
  if (!remove_token()) return;
  (void)sync_artifact_removal();
}

namespace {

// A socket or token that is gone already (a cleaner of the temporary folder, a hand; the broker
// ends on its own then) leaves nothing to remove. One replaced by another entry is still refused.
bool gone(const std::filesystem::path& path) {
  // lstat looks at the entry itself, so a dangling symbolic link counts as present. An error other
  // than ENOENT also counts as present, which leaves the removal by identity to report it.
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Status BrokerCleanup::remove_socket() {
  if (socket_removed_) return ok();
  // TRY returns before the flag is set, so a failed removal is tried again by the next call.
  if (!gone(paths_.socket_path)) TRY(remove_path_if_identity(paths_.socket_path, socket_, "owned headless JPS socket"));
  socket_removed_ = true;
  return ok();
}

Status BrokerCleanup::remove_token() {
  if (token_removed_) return ok();
  if (!gone(paths_.token_path)) TRY(remove_path_if_identity(paths_.token_path, token_, "owned headless JPS token"));
  token_removed_ = true;
  return ok();
}

std::optional<std::string> BrokerCleanup::lost_endpoint(std::string_view token) const {
  // Once the broker has removed either artifact itself, a missing endpoint is expected and is no
  // loss to report.
  if (socket_removed_ || token_removed_) return std::nullopt;
  const auto socket = private_path_identity(paths_.socket_path, "headless JPS broker socket");
  if (!socket || *socket != socket_) {
    return fmt::format("the broker's socket `{}` is gone or no longer the one it made",
                       paths::display(paths_.socket_path));
  }
  // Text and identity are both compared: a new file holding the same token fails on identity, the
  // same file with other text fails on the text. A token that cannot be read counts as lost too.
  const auto read = read_broker_token(paths_);
  const auto identity = private_path_identity(paths_.token_path, "headless JPS broker token");
  if (!read || *read != token || !identity || *identity != token_) {
    return fmt::format("the broker's token `{}` is gone or no longer the one it wrote",
                       paths::display(paths_.token_path));
  }
  return std::nullopt;
}

Status BrokerCleanup::sync_artifact_removal() {
  if (removal_synced_) return ok();
  if (!socket_removed_ || !token_removed_) {
    return VelmoraError::message("broker socket/token removal cannot be synced before both exact identities settle");
  }
  // The flag is set after both syncs, so a failure in either makes the next call do both again.
  TRY(sync_private_parent_directory(paths_.socket_path));
  TRY(sync_private_parent_directory(paths_.token_path));
  removal_synced_ = true;
  return ok();
}

Status LiveBrokerShutdownCommit::settle_watcher() {
  // The portable watcher holds nothing that outlives it: dropping it settles it.
  (void)snapshot_.take_watcher();
  return ok();
}

Status LiveBrokerShutdownCommit::finalize_restart_checkpoint(bool preserve) {
  // No checkpoint manager exists here, so a preserved checkpoint needs no validation.
  if (preserve) return ok();
  return invalidate_restart_checkpoint();
}

Status LiveBrokerShutdownCommit::invalidate_restart_checkpoint() {
  return invalidate_durable_restart_checkpoint_path(cleanup_.paths(), cleanup_.project_root());
}

void append_broker_shutdown_error(std::optional<std::string>& accumulated, std::string_view text) {
  accumulated = accumulated ? combine_reason(*accumulated, text) : std::string(text);
}

namespace {

// Runs the steps in order and stops at the first failure, whose text it returns; later steps are
// not called.
std::optional<std::string> first_failure(std::initializer_list<std::function<Status()>> steps) {
  for (const auto& step : steps) {
    if (Status done = step(); !done) return done.error().text();
  }
  return std::nullopt;
}

}  // namespace

// A settlement error passed in skips the whole success path. With "child still runs", say, the
// marker is installed and the watcher settled, then the checkpoint is invalidated and socket and
// token are removed, but fence and marker stay and the text is returned.
Status commit_broker_shutdown(BrokerShutdownCommitOperations& commit, std::optional<std::string> settlement_error,
                              bool preserve_restart_checkpoint) {
  std::optional<std::string> error = std::move(settlement_error);
  const auto append_failure = [&](std::string_view context, const Status& status) {
    if (!status) append_broker_shutdown_error(error, fmt::format("{}: {}", context, status.error().text()));
  };
  const auto remove_artifacts = [&] {
    return first_failure({[&] { return commit.remove_socket(); }, [&] { return commit.remove_token(); },
                          [&] { return commit.sync_artifact_removal(); }});
  };

  append_failure("cannot install durable shutdown marker", commit.install_shutdown_marker());
  // Runs even when the marker could not be installed, so both failures end up in the error.
  append_failure("cannot settle source watcher", commit.settle_watcher());
  if (!error) {
    if (auto failure = remove_artifacts()) {
      error = fmt::format("cannot remove exact settled broker socket/token identities: {}", *failure);
    } else if (Status finalized = commit.finalize_restart_checkpoint(preserve_restart_checkpoint); !finalized) {
      error =
          fmt::format("cannot finalize durable restart checkpoint after broker cleanup: {}", finalized.error().text());
    } else if (Status cleared = commit.clear_fence(); !cleared) {
      // The fence goes before the marker, so a crash between the two still leaves the marker for
      // the next broker to find.
      error = fmt::format("cannot clear settled durable broker fence: {}", cleared.error().text());
    } else if (Status marker = commit.clear_shutdown_marker(); !marker) {
      error = fmt::format("cannot clear durable shutdown marker after fence settlement: {}", marker.error().text());
    } else {
      return ok();
    }
  }
  append_failure("cannot invalidate restart checkpoint after shutdown failure", commit.invalidate_restart_checkpoint());
  // After a failed checkpoint, fence or marker step this does nothing, as the flags are already
  // set. After a failed socket removal it is a second try, and a second failure is added to the
  // first.
  if (auto failure = remove_artifacts()) {
    append_broker_shutdown_error(
        error, fmt::format("cannot settle broker socket/token cleanup after shutdown failure: {}", *failure));
  }
  // The error is set on each path to here: it was there before the success path, or the step that
  // failed there set it.
  return VelmoraError::message(*error);
}

}  // namespace velmora::headless_jps
