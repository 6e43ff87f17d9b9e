/*
 * Keeps one compiled controller per revision in a cache directory and compiles it when it is
 * missing. An exclusive flock on a file in the root makes concurrent brokers take turns: the
 * holder either verifies and returns the existing directory, or clears dead temporaries and
 * compiles. A compilation goes into a temporary directory that is verified, synced and then
 * renamed, so the final name appears only with finished contents. The stop flag and the deadline
 * apply to the lock wait and are handed on to the compiler.
 */
#include "headless_jps/controller_cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "headless_jps/controller_cache_files.hpp"
#include "headless_jps/owned_child_settlement.hpp"
#include "headless_jps/private_files.hpp"
#include "idea_gclasses_sync/tree_operations.hpp"
#include "paths/display.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// Stands between the cache name and a random suffix in a temporary's name; the clean-up recognises
// temporaries by it.
constexpr std::string_view kCompilingMarker = ".compiling-";
constexpr std::string_view kStoppedAtLock =
    "standalone JPS preload was stopped while waiting for the controller compile lock";

VelmoraError cache_failure(std::string text) { return VelmoraError::message(std::move(text)); }

std::string cache_errno_text(int error_number) { return os_error_text(error_number); }

// Saves errno at once, before formatting a message can change it; `error_number` is written only
// on failure.
bool unlock_compile_lock(int fd, int& error_number) {
  if (::flock(fd, LOCK_UN) == 0) return true;
  error_number = errno;
  return false;
}

// Joins the failure to unlock an interrupted wait to its reason.
VelmoraError interrupted_with_unlock(int fd, const fs::path& lock_path, std::string reason) {
  int error_number = 0;
  if (!unlock_compile_lock(fd, error_number)) {
    reason = combine_reason(reason, fmt::format("cannot unlock interrupted controller compile lock `{}`: {}",
                                                paths::display(lock_path), cache_errno_text(error_number)));
  }
  return cache_failure(std::move(reason));
}

// Polls with a nonblocking flock because a blocking one could not watch the stop flag or the
// deadline. On success the lock is held by `fd`; on failure it is not kept, unless unlocking
// itself failed.
Status take_compile_lock(int fd, const fs::path& lock_path, const std::atomic<bool>& stop, rt::Deadline deadline) {
  const std::string timed_out = fmt::format(
      "JPS controller preparation exceeded its time bound while waiting for the controller compile lock `{}`",
      paths::display(lock_path));
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The lock may be won just after a stop or the deadline. It is then given back at once and
      // the wait still counts as interrupted.
      if (stop.load(std::memory_order_acquire))
        return interrupted_with_unlock(fd, lock_path, std::string(kStoppedAtLock));
      if (deadline.passed()) return interrupted_with_unlock(fd, lock_path, timed_out);
      return ok();
    }
    // A signal interrupted the call, which says nothing about the lock, so it is tried again
    // without sleeping.
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return cache_failure(fmt::format("cannot lock controller compile cache `{}`: {}", paths::display(lock_path),
                                       cache_errno_text(errno)));
    }
    const auto left = deadline.remaining();
    if (left <= rt::Clock::duration::zero()) return cache_failure(timed_out);
    // Sleeps 20 ms or whatever is left: with 5 ms left it sleeps 5 ms, tries once more and then
    // reports the timeout.
    std::this_thread::sleep_for(std::min<rt::Clock::duration>(left, std::chrono::milliseconds(20)));
    if (stop.load(std::memory_order_acquire)) return cache_failure(std::string(kStoppedAtLock));
  }
}

// Removes one temporary compilation directory of the root, never following a link.
Status remove_compilation_directory(int root_fd, const std::string& name) {
  const std::string message = fmt::format("cannot remove abandoned controller compilation `{}`", name);
  platform::UniqueFd directory(::openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) {
    // Already gone is the wanted result. Other failures, such as a link or a plain file under this
    // name, are errors.
    if (errno == ENOENT) return ok();
    return cache_failure(fmt::format("{}: {}", message, cache_errno_text(errno)));
  }
  return idea_gclasses_sync::unix::remove_directory_entry(root_fd, name, directory.get(), 0, message);
}

// Under the lock no other compilation runs, so every temporary left in the root is one that
// ended without renaming it: a killed broker, or a compiler whose end was not proved.
Status remove_dead_compilations(int root_fd) {
  const auto names = TRY(idea_gclasses_sync::unix::directory_entry_names(root_fd, "controller cache root"));
  for (const std::string& name : names) {
    // Both parts must be present: a finished cache also starts with "controller-" but has no
    // marker, and removing it would delete a valid result.
    if (!name.starts_with("controller-") || name.find(kCompilingMarker) == std::string::npos) continue;
    TRY(remove_compilation_directory(root_fd, name));
  }
  return ok();
}

// The name serves calls relative to the open root descriptor, the path serves calls that need a
// full one.
struct Compilation {
  std::string name;
  fs::path path;
};

Result<Compilation> create_compilation_directory(const fs::path& root, const fs::path& cache_directory) {
  const std::string suffix = TRY(platform::random_hex(8));
  Compilation compilation;
  compilation.name = fmt::format("{}{}{}", cache_directory.filename().string(), kCompilingMarker, suffix);
  compilation.path = root / compilation.name;
  const std::string shown = paths::display(compilation.path);
  if (::mkdir(compilation.path.c_str(), 0777) != 0) {
    return cache_failure(fmt::format("cannot create `{}`: {}", shown, cache_errno_text(errno)));
  }
  // The mode given to mkdir is cut by the process umask, so chmod sets owner-only access exactly,
  // before the directory is validated and used.
  if (::chmod(compilation.path.c_str(), 0700) != 0) {
    return cache_failure(fmt::format("cannot secure `{}`: {}", shown, cache_errno_text(errno)));
  }
  TRY(validate_controller_cache_directory(compilation.path));
  return compilation;
}

Status sync_directory(const fs::path& path) {
  platform::UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) {
    return cache_failure(fmt::format("cannot sync `{}`: {}", paths::display(path), cache_errno_text(errno)));
  }
  // Flushing a directory makes its entries durable, which writing the files alone does not ensure.
  if (auto flushed = platform::flush_to_storage(directory.get()); !flushed) {
    return cache_failure(fmt::format("cannot sync `{}`: {}", paths::display(path), flushed.error().text()));
  }
  return ok();
}

// Compiles into a fresh temporary, verifies it, and renames it into place.
Result<fs::path> compile_cache(int root_fd, const fs::path& root, const fs::path& cache_directory,
                               ControllerCacheCompilation& compilation, const std::atomic<bool>& stop,
                               rt::Deadline deadline) {
  const Compilation temporary = TRY(create_compilation_directory(root, cache_directory));
  bool removable = true;
  // Every failure from here to the rename goes through this, so the original reason leads and a
  // failed removal is only appended to it.
  const auto abandon = [&](std::string reason) {
    // A compiler that may still write keeps its temporary until a later holder of the lock.
    if (removable) {
      if (Status removed = remove_compilation_directory(root_fd, temporary.name); !removed) {
        reason = combine_reason(reason, removed.error().text());
      }
    }
    return cache_failure(std::move(reason));
  };
  if (auto compiled = compilation.compile_into(temporary.path, stop, deadline); !compiled) {
    // Taken from the compiler's error before abandoning: if its end was not proved, deleting the
    // directory would race with its writes.
    removable = compiled.error().settled;
    return abandon(compiled.error().error);
  }
  // Verification and sync come before the rename because later callers find the cache by its final
  // name alone.
  if (Status verified = compilation.verify(temporary.path); !verified) return abandon(verified.error().text());
  if (Status synced = sync_directory(temporary.path); !synced) return abandon(synced.error().text());
  if (auto renamed = platform::rename_in_directory(root_fd, temporary.name, cache_directory.filename().string(),
                                                   platform::RenameMode::exclusive);
      !renamed) {
    return abandon(fmt::format("cannot publish controller cache `{}`: {}", paths::display(cache_directory),
                               renamed.error().text()));
  }
  // Makes the rename itself durable. If this fails the call reports an error although the cache is
  // in place; a later call finds it and verifies it.
  TRY(sync_directory(root));
  return cache_directory;
}

}  // namespace

// Only the first 32 characters of the revision go into the name; a shorter one is used whole.
// Revisions that share those characters share a directory.
fs::path controller_cache_directory(const fs::path& root, std::string_view revision) {
  return root / fmt::format("controller-{}", revision.substr(0, 32));
}

Result<fs::path> ensure_controller_compiled(const fs::path& root, ControllerCacheCompilation& compilation,
                                            const std::atomic<bool>& stop, rt::Deadline deadline) {
  const fs::path cache_directory = controller_cache_directory(root, compilation.revision());
  const fs::path lock_path = root / kControllerCompileLockName;
  const platform::UniqueFd lock = TRY(open_private_lock_file(lock_path));
  // A stop that is already set ends the call before the first attempt to lock.
  if (stop.load(std::memory_order_acquire)) return cache_failure(std::string(kStoppedAtLock));
  TRY(take_compile_lock(lock.get(), lock_path, stop, deadline));

  // The lock is released by closing its descriptor on every return; only a release after a
  // successful compile is reported.
  struct stat status {};
  // Looked up only under the lock, because another broker may have published the cache while this
  // one waited.
  if (::stat(cache_directory.c_str(), &status) == 0) {
    // A published directory that fails verification is an error: it is neither removed nor
    // compiled again here.
    TRY(compilation.verify(cache_directory));
    return cache_directory;
  }
  platform::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd) {
    return cache_failure(
        fmt::format("cannot open controller cache root `{}`: {}", paths::display(root), cache_errno_text(errno)));
  }
  // Must run before this call makes its own temporary, whose name would match the same pattern.
  TRY(remove_dead_compilations(root_fd.get()));
  const fs::path compiled = TRY(compile_cache(root_fd.get(), root, cache_directory, compilation, stop, deadline));
  int error_number = 0;
  if (!unlock_compile_lock(lock.get(), error_number)) {
    return cache_failure(
        fmt::format("cannot unlock `{}`: {}", paths::display(lock_path), cache_errno_text(error_number)));
  }
  return compiled;
}

}  // namespace velmora::headless_jps
