#include "jps_capability/controller_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "jps_capability/controller_cache_files.hpp"
#include "jps_state/owned_child_settlement.hpp"
#include "jps_state/private_files.hpp"
#include "idea_gclasses_sync/tree_operations.hpp"
#include "paths/display.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCompilingMarker = ".compiling-";
constexpr std::string_view kStoppedAtLock =
    "standalone JPS preload was stopped while waiting for the controller compile lock";

VelmoraError cache_failure(std::string text) { return VelmoraError::message(std::move(text)); }

std::string cache_errno_text(int error_number) { return os_error_text(error_number); }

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

Status take_compile_lock(int fd, const fs::path& lock_path, const std::atomic<bool>& stop, rt::Deadline deadline) {
  const std::string timed_out = fmt::format(
      "JPS controller preparation exceeded its time bound while waiting for the controller compile lock `{}`",
      paths::display(lock_path));
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (stop.load(std::memory_order_acquire))
        return interrupted_with_unlock(fd, lock_path, std::string(kStoppedAtLock));
      if (deadline.passed()) return interrupted_with_unlock(fd, lock_path, timed_out);
      return ok();
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return cache_failure(fmt::format("cannot lock controller compile cache `{}`: {}", paths::display(lock_path),
                                       cache_errno_text(errno)));
    }
    const auto left = deadline.remaining();
    if (left <= rt::Clock::duration::zero()) return cache_failure(timed_out);
    std::this_thread::sleep_for(std::min<rt::Clock::duration>(left, std::chrono::milliseconds(20)));
    if (stop.load(std::memory_order_acquire)) return cache_failure(std::string(kStoppedAtLock));
  }
}

// Releases the compile lock after a failure, joining a failed release to the failure text.
std::string released_after_failure(int lock_fd, const fs::path& lock_path, std::string failure) {
  int error_number = 0;
  if (!unlock_compile_lock(lock_fd, error_number)) {
    failure = combine_reason(failure, fmt::format("cannot unlock failed controller compile lock `{}`: {}",
                                                  paths::display(lock_path), cache_errno_text(error_number)));
  }
  return failure;
}

// Removes what a compiler that is known to be gone left in its directory: single-linked regular
// files of the effective user, then the directory itself. The first failure stops the removal.
Status remove_incomplete_cache(const fs::path& directory) {
  TRY(validate_controller_cache_directory(directory));
  const std::string shown = paths::display(directory);
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) {
    return cache_failure(
        fmt::format("cannot list incomplete controller cache `{}`: {}", shown, cache_errno_text(errno)));
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) {
        return cache_failure(
            fmt::format("cannot inspect incomplete controller cache `{}`: {}", shown, cache_errno_text(errno)));
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = directory / name;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      return cache_failure(fmt::format("cannot inspect incomplete controller cache entry `{}`: {}",
                                       paths::display(path), cache_errno_text(errno)));
    }
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_uid != ::geteuid()) {
      return cache_failure(
          fmt::format("refusing to remove unsafe incomplete controller cache entry `{}`", paths::display(path)));
    }
    if (::unlink(path.c_str()) != 0) {
      return cache_failure(fmt::format("cannot remove incomplete controller cache entry `{}`: {}", paths::display(path),
                                       cache_errno_text(errno)));
    }
  }
  if (::rmdir(directory.c_str()) != 0) {
    return cache_failure(
        fmt::format("cannot remove incomplete controller cache `{}`: {}", shown, cache_errno_text(errno)));
  }
  return ok();
}

// Removes one temporary compilation directory of the root, never following a link.
Status remove_compilation_directory(int root_fd, const std::string& name, int directory_fd) {
  const std::string message = fmt::format("cannot remove abandoned controller compilation `{}`", name);
  return idea_gclasses_sync::unix::remove_directory_entry(root_fd, name, directory_fd, 0, message);
}

// Under the compile lock no other broker writes a temporary, so one whose writer lock is free
// was left by writers that are all gone: a killed broker, or a compiler whose end was not
// proved and which has ended since. A temporary whose lock is still held is left alone.
Status remove_dead_compilations(int root_fd) {
  const auto names = TRY(idea_gclasses_sync::unix::directory_entry_names(root_fd, "controller cache root"));
  for (const std::string& name : names) {
    if (!name.starts_with("controller-") || name.find(kCompilingMarker) == std::string::npos) continue;
    platform::UniqueFd directory(::openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) {
      if (errno == ENOENT) continue;
      return cache_failure(
          fmt::format("cannot remove abandoned controller compilation `{}`: {}", name, cache_errno_text(errno)));
    }
    if (::flock(directory.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK || errno == EINTR) continue;
      return cache_failure(
          fmt::format("cannot lock abandoned controller compilation `{}`: {}", name, cache_errno_text(errno)));
    }
    TRY(remove_compilation_directory(root_fd, name, directory.get()));
  }
  return ok();
}

// Moves a cache that failed verification to the root's one refused slot, replacing the one kept
// there before. The slot is no cache: no preparation ever looks into it.
Status set_aside_refused_cache(int root_fd, const fs::path& cache_directory, const std::string& refusal) {
  const std::string shown = paths::display(cache_directory);
  const auto failed = [&](std::string detail) {
    return cache_failure(
        fmt::format("{}; cannot set aside refused controller cache `{}`: {}", refusal, shown, std::move(detail)));
  };
  const std::string slot(kRefusedControllerCacheName);
  struct stat kept {};
  if (::fstatat(root_fd, slot.c_str(), &kept, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(kept.st_mode)) {
      auto directory = idea_gclasses_sync::unix::open_named_directory(root_fd, slot, "refused controller cache");
      if (!directory) return failed(directory.error().text());
      if (*directory) {
        if (Status removed = idea_gclasses_sync::unix::remove_directory_entry(
                root_fd, slot, (*directory)->get(), 0, "cannot remove the refused controller cache kept before");
            !removed) {
          return failed(removed.error().text());
        }
      }
    } else if (::unlinkat(root_fd, slot.c_str(), 0) != 0) {
      return failed(fmt::format("cannot remove `{}`: {}", slot, cache_errno_text(errno)));
    }
  } else if (errno != ENOENT) {
    return failed(fmt::format("cannot inspect `{}`: {}", slot, cache_errno_text(errno)));
  }
  if (auto moved = platform::rename_in_directory(root_fd, cache_directory.filename().string(), slot,
                                                 platform::RenameMode::exclusive);
      !moved) {
    return failed(moved.error().text());
  }
  return ok();
}

struct Compilation {
  std::string name;
  fs::path path;
  platform::UniqueFd writer_lock;  // the open temporary, exclusively flocked
};

Result<Compilation> create_compilation_directory(const fs::path& root, const fs::path& cache_directory) {
  const std::string suffix = TRY(platform::random_hex(8));
  Compilation compilation;
  compilation.name = fmt::format("{}{}{}", cache_directory.filename().string(), kCompilingMarker, suffix);
  compilation.path = root / compilation.name;
  const std::string shown = paths::display(compilation.path);
  if (::mkdir(compilation.path.c_str(), 0700) != 0) {
    return cache_failure(fmt::format("cannot create `{}`: {}", shown, cache_errno_text(errno)));
  }
  compilation.writer_lock =
      platform::UniqueFd(::open(compilation.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!compilation.writer_lock || ::flock(compilation.writer_lock.get(), LOCK_EX | LOCK_NB) != 0 ||
      ::fchmod(compilation.writer_lock.get(), 0700) != 0) {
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
  if (auto flushed = platform::flush_to_storage(directory.get()); !flushed) {
    return cache_failure(fmt::format("cannot sync `{}`: {}", paths::display(path), flushed.error().text()));
  }
  return ok();
}

// Compiles into a fresh temporary, verifies it, and renames it into place. Every failure
// releases the compile lock; a success leaves it held for the caller.
Result<fs::path> compile_cache(int lock_fd, const fs::path& lock_path, int root_fd, const fs::path& root,
                               const fs::path& cache_directory, ControllerCacheCompilation& compilation,
                               const std::atomic<bool>& stop, rt::Deadline deadline) {
  auto created = create_compilation_directory(root, cache_directory);
  if (!created) {
    // A temporary made but not secured holds no writer lock: the next compile removes it.
    return cache_failure(released_after_failure(lock_fd, lock_path, created.error().text()));
  }
  const Compilation temporary = std::move(*created);
  const auto abandon = [&](std::string reason, bool settled) {
    return cache_failure(
        failed_controller_cache_compile(lock_fd, lock_path, temporary.path, std::move(reason), settled));
  };
  if (auto compiled = compilation.compile_into(temporary.path, temporary.writer_lock.get(), stop, deadline);
      !compiled) {
    return abandon(compiled.error().error, compiled.error().settled);
  }
  // From here on this process is the only writer.
  if (Status verified = compilation.verify(temporary.path); !verified) return abandon(verified.error().text(), true);
  if (Status synced = sync_directory(temporary.path); !synced) return abandon(synced.error().text(), true);
  if (auto renamed = platform::rename_in_directory(root_fd, temporary.name, cache_directory.filename().string(),
                                                   platform::RenameMode::exclusive);
      !renamed) {
    return abandon(fmt::format("cannot publish controller cache `{}`: {}", paths::display(cache_directory),
                               renamed.error().text()),
                   true);
  }
  if (Status synced = sync_directory(root); !synced) {
    (void)::flock(lock_fd, LOCK_UN);
    return std::unexpected(synced.error());
  }
  return cache_directory;
}

}  // namespace

std::string failed_controller_cache_compile(int lock_fd, const fs::path& lock_path, const fs::path& directory,
                                            std::string failure, bool settled) {
  if (settled) {
    if (Status removed = remove_incomplete_cache(directory); !removed) {
      failure = combine_reason(failure, removed.error().text());
    }
  }
  return released_after_failure(lock_fd, lock_path, std::move(failure));
}

fs::path controller_cache_directory(const fs::path& root, std::string_view revision) {
  return root / fmt::format("controller-{}", revision.substr(0, 32));
}

Result<fs::path> ensure_controller_compiled(const fs::path& root, ControllerCacheCompilation& compilation,
                                            const std::atomic<bool>& stop, rt::Deadline deadline) {
  const fs::path cache_directory = controller_cache_directory(root, compilation.revision());
  const fs::path lock_path = root / kControllerCompileLockName;
  const platform::UniqueFd lock = TRY(open_private_lock_file(lock_path));
  if (stop.load(std::memory_order_acquire)) return cache_failure(std::string(kStoppedAtLock));
  TRY(take_compile_lock(lock.get(), lock_path, stop, deadline));

  // Closing the lock's descriptor releases it on every return; a release is reported only where
  // a failure to release could hide a held lock from the result.
  platform::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd) {
    return cache_failure(
        fmt::format("cannot open controller cache root `{}`: {}", paths::display(root), cache_errno_text(errno)));
  }
  struct stat status {};
  if (::lstat(cache_directory.c_str(), &status) == 0) {
    // Leftovers of dead writers go whatever the cache's state; they are no part of it.
    (void)remove_dead_compilations(root_fd.get());
    Status verified = compilation.verify(cache_directory);
    if (verified) return cache_directory;
    // A cache that fails verification would refuse every later preparation of this revision:
    // it is kept aside for diagnosis and the revision compiled afresh.
    if (Status set_aside = set_aside_refused_cache(root_fd.get(), cache_directory, verified.error().text());
        !set_aside) {
      return cache_failure(released_after_failure(lock.get(), lock_path, set_aside.error().text()));
    }
  }
  if (Status swept = remove_dead_compilations(root_fd.get()); !swept) {
    return cache_failure(released_after_failure(lock.get(), lock_path, swept.error().text()));
  }
  const fs::path compiled =
      TRY(compile_cache(lock.get(), lock_path, root_fd.get(), root, cache_directory, compilation, stop, deadline));
  int error_number = 0;
  if (!unlock_compile_lock(lock.get(), error_number)) {
    return cache_failure(
        fmt::format("cannot unlock `{}`: {}", paths::display(lock_path), cache_errno_text(error_number)));
  }
  return compiled;
}

}  // namespace velmora::headless_jps
