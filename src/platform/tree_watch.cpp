/*
 * Turns inotify's flat, per-directory events into path events for a whole tree. Callers create the
 * watcher, add roots and files, then start it; from then on a single thread reads the queue, and
 * State::handle maps each watch descriptor to its stored path and calls the handler. New
 * directories are watched and scanned on that thread, and a directory rename rewrites the stored
 * paths. The first half of a rename is held in pending_from until its other half, another event or
 * a short timeout settles it. The watch map has no lock, so adding is refused once the thread
 * exists.
 */
#include "platform/tree_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "platform/thread_name.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::platform {
namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make the add fail when the path has become a file or a link since
// it was listed; IN_EXCL_UNLINK stops events for children already unlinked but still open.
constexpr std::uint32_t kDirectoryMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_EXCL_UNLINK | IN_ONLYDIR;
constexpr std::uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

std::string tree_errno_text(int error) {
  if (error == ENOSPC) return "the inotify watch limit is reached (raise fs.inotify.max_user_watches)";
  return std::strerror(error);
}

// Compares whole components, so /a/bc does not lie under /a/b, while a path contains itself.
bool tree_contains(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

struct TreeWatcher::State {
  struct Watch {
    fs::path path;
    bool root = false;
    bool file = false;
  };
  struct PendingFrom {
    std::uint32_t cookie = 0;
    fs::path path;
    bool directory = false;
  };

  Handler handler;
  TreeWatchOptions options;
  UniqueFd inotify;
  UniqueFd stop;
  std::map<int, Watch> watches;
  std::optional<PendingFrom> pending_from;
  std::thread thread;

  void emit(TreeWatchKind kind, std::vector<fs::path> paths) {
    TreeWatchEvent event;
    event.kind = kind;
    event.paths = std::move(paths);
    handler(event);
  }
  void emit_error(std::string text) {
    TreeWatchEvent event;
    event.error = std::move(text);
    handler(event);
  }

  // -1 with errno set on failure.
  int add(const fs::path& path, std::uint32_t mask) {
    // Reports its own limit as ENOSPC, the kernel's error for its limit, so callers produce the
    // same message for both.
    if (options.watch_limit && watches.size() >= *options.watch_limit) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(inotify.get(), path.c_str(), mask);
  }

  // Watches a directory and every real directory below it; with `report`, its entries are told
  // as created (it appeared after the watch began).
  Status add_tree(const fs::path& directory, bool root, bool report) {
    // Watch first, list second: an entry created in between then shows up in the listing, in an
    // event or in both, while the reverse order could miss it. With report set, such an entry may
    // therefore be told as created twice.
    const int wd = add(directory, kDirectoryMask);
    if (wd < 0) {
      // A directory that vanished again has nothing left to report.
      if (!root && (errno == ENOENT || errno == ENOTDIR)) return ok();
      return VelmoraError::message(fmt::format("cannot watch `{}`: {}", directory.string(), tree_errno_text(errno)));
    }
    watches.try_emplace(wd, Watch{.path = directory, .root = root});
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    if (error) {
      if (!root && (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)) return ok();
      return VelmoraError::message(fmt::format("cannot list `{}`: {}", directory.string(), error.message()));
    }
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
      if (error) break;
      const fs::path child = entries->path();
      // This is the link's own status: a link to a directory counts as a file here, so links
      // cannot lead the recursion into a cycle.
      const auto status = entries->symlink_status(error);
      if (error) continue;  // gone between the listing and the look
      if (fs::is_directory(status)) {
        if (report) emit(TreeWatchKind::CreateFolder, {child});
        TRY(add_tree(child, false, report));
      } else if (report) {
        emit(TreeWatchKind::CreateFile, {child});
      }
    }
    // A failed increment leaves the end iterator, which ends the loop, so the error is picked up
    // here.
    if (error) return VelmoraError::message(fmt::format("cannot list `{}`: {}", directory.string(), error.message()));
    return ok();
  }

  // For a directory that left the tree: kernel watches follow the inode, so without removal its
  // events would still arrive under the old path. Roots and single files were asked for by name
  // and stay.
  void forget_under(const fs::path& directory) {
    for (auto it = watches.begin(); it != watches.end();) {
      if (!it->second.root && !it->second.file && tree_contains(it->second.path, directory)) {
        ::inotify_rm_watch(inotify.get(), it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Kernel watches survive a rename, so only the stored paths change. From /p/a to /p/b, the watch
  // /p/a/x drops the three components /, p and a, and the remaining x is appended to /p/b.
  void rename_under(const fs::path& from, const fs::path& to) {
    for (auto& [wd, watch] : watches) {
      if (watch.root || watch.file || !tree_contains(watch.path, from)) continue;
      fs::path moved = to;
      auto part = watch.path.begin();
      for (auto skip = from.begin(); skip != from.end(); ++skip) ++part;
      for (; part != watch.path.end(); ++part) moved /= *part;
      watch.path = moved;
    }
  }

  void appeared_directory(const fs::path& path) {
    emit(TreeWatchKind::CreateFolder, {path});
    if (auto added = add_tree(path, false, true); !added) emit_error(added.error().text());
  }

  void flush_pending_from() {
    if (!pending_from) return;
    const PendingFrom from = std::move(*pending_from);
    pending_from.reset();
    if (from.directory) forget_under(from.path);
    emit(TreeWatchKind::RenameFrom, {from.path});
  }

  void handle(const inotify_event& event) {
    // An overflow event belongs to no watch, so it must be handled before the lookup; the held
    // rename is told first to keep the order.
    if (event.mask & IN_Q_OVERFLOW) {
      flush_pending_from();
      TreeWatchEvent lost;
      lost.events_lost = true;
      handler(lost);
      return;
    }
    const auto found = watches.find(event.wd);
    if (found == watches.end()) return;  // a watch already given up
    // A copy, because flush_pending_from below can erase this very entry: a directory moved out of
    // the tree gets its own IN_MOVE_SELF after the parent's IN_MOVED_FROM.
    const Watch watch = found->second;
    const bool directory = (event.mask & IN_ISDIR) != 0;
    const fs::path path = event.len > 0 && !watch.file ? watch.path / event.name : watch.path;

    // An event other than the matching IN_MOVED_TO settles the held half as a move out of the
    // watch, which is reported before this event.
    if (pending_from && !((event.mask & IN_MOVED_TO) && event.cookie == pending_from->cookie)) flush_pending_from();

    if (event.mask & IN_IGNORED) {
      watches.erase(event.wd);
      return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      if (watch.file) {
        emit((event.mask & IN_MOVE_SELF) ? TreeWatchKind::RenameFrom : TreeWatchKind::RemoveFile, {watch.path});
        emit_error(fmt::format("watched file `{}` is no longer watched", watch.path.string()));
      } else if (watch.root) {
        const char* what = (event.mask & IN_UNMOUNT) ? "unmounted" : (event.mask & IN_MOVE_SELF) ? "moved" : "deleted";
        emit_error(fmt::format("watched root `{}` was {}", watch.path.string(), what));
      }
      return;  // a subdirectory's own delete or move was told through its parent
    }
    if (event.mask & IN_CREATE) {
      if (directory) {
        appeared_directory(path);
      } else {
        emit(TreeWatchKind::CreateFile, {path});
      }
    } else if (event.mask & IN_DELETE) {
      emit(directory ? TreeWatchKind::RemoveFolder : TreeWatchKind::RemoveFile, {path});
    } else if (event.mask & IN_MOVED_FROM) {
      pending_from = PendingFrom{.cookie = event.cookie, .path = path, .directory = directory};
    } else if (event.mask & IN_MOVED_TO) {
      // The check above leaves pending_from set only for a matching cookie; otherwise the entry
      // came from outside, and a directory from there has to be watched and scanned.
      if (pending_from && event.cookie == pending_from->cookie) {
        const PendingFrom from = std::move(*pending_from);
        pending_from.reset();
        if (directory) rename_under(from.path, path);
        emit(TreeWatchKind::RenameBoth, {from.path, path});
      } else if (directory) {
        emit(TreeWatchKind::RenameTo, {path});
        if (auto added = add_tree(path, false, true); !added) emit_error(added.error().text());
      } else {
        emit(TreeWatchKind::RenameTo, {path});
      }
    } else if (event.mask & IN_MODIFY) {
      emit(TreeWatchKind::ModifyData, {path});
    } else if (event.mask & IN_ATTRIB) {
      emit(TreeWatchKind::ModifyMetadata, {path});
    }
  }

  void run() {
    set_current_thread_name("velmora-watch");
    alignas(inotify_event) std::array<char, 65536> buffer{};
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{.fd = inotify.get(), .events = POLLIN, .revents = 0},
                                pollfd{.fd = stop.get(), .events = POLLIN, .revents = 0}};
      // A rename's other half follows at once when it lies inside the watch.
      const int ready = ::poll(fds.data(), fds.size(), pending_from ? 10 : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        emit_error(fmt::format("cannot wait for file events: {}", std::strerror(errno)));
        return;
      }
      // The stop event wins over waiting file events, which are then dropped along with a held
      // rename.
      if (fds[1].revents != 0) return;
      if (ready == 0) {
        flush_pending_from();
        continue;
      }
      const ssize_t n = ::read(inotify.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        emit_error(fmt::format("cannot read file events: {}", std::strerror(errno)));
        return;
      }
      // Records vary in length: a 16-byte header plus a name padded to 16 bytes advances the
      // offset by 32. The kernel returns whole records, so none is split between reads.
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
        handle(*event);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
};

TreeWatcher::TreeWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<TreeWatcher>> TreeWatcher::create(Handler handler, TreeWatchOptions options) {
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  state->options = options;
  state->inotify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!state->inotify) {
    return VelmoraError::message(fmt::format("cannot create a file-event watch: {}", std::strerror(errno)));
  }
  state->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->stop) return VelmoraError::message(fmt::format("cannot create a stop event: {}", std::strerror(errno)));
  return std::unique_ptr<TreeWatcher>(new TreeWatcher(std::move(state)));
}

// The thread uses State through a raw pointer, so it must be joined before state_ is freed.
// Destroying the watcher inside its own handler would make the thread join itself.
TreeWatcher::~TreeWatcher() {
  if (state_->thread.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(state_->stop.get(), &one, sizeof one);
    state_->thread.join();
  }
}

Status TreeWatcher::watch_recursive(const fs::path& root) {
  if (state_->thread.joinable()) return VelmoraError::message("the file-event watch has already started");
  return state_->add_tree(root, true, false);
}

Status TreeWatcher::watch_single(const fs::path& file) {
  if (state_->thread.joinable()) return VelmoraError::message("the file-event watch has already started");
  const int wd = state_->add(file, kFileMask);
  if (wd < 0) return VelmoraError::message(fmt::format("cannot watch `{}`: {}", file.string(), tree_errno_text(errno)));
  state_->watches.try_emplace(wd, State::Watch{.path = file, .root = true, .file = true});
  return ok();
}

// joinable stays true even after run has returned on an error, so a watcher whose thread has
// started cannot be started again.
Status TreeWatcher::start() {
  if (state_->thread.joinable()) return VelmoraError::message("the file-event watch has already started");
  try {
    state_->thread = std::thread([state = state_.get()] { state->run(); });
  } catch (const std::system_error& error) {
    return VelmoraError::message(fmt::format("cannot start the file-event thread: {}", error.what()));
  }
  return ok();
}

}  // namespace velmora::platform
