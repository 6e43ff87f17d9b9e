/*
 * Turns inotify events from a directory tree into flagged, numbered records and hands them to a
 * callback on one owner thread. create places the watches, start launches run, and run sleeps in
 * poll until events or posted commands arrive. Events pass from read_once through handle into
 * batch, which deliver sends out. handle also keeps the map from watch descriptors to paths in
 * step with directories that appear, move or leave. Other threads reach the owner through post,
 * which queues a command under a lock and wakes it with an eventfd.
 */
#include "platform/file_event_stream.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/thread_name.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::platform {
namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make the add fail if the path has meanwhile become a file or a
// link. IN_EXCL_UNLINK silences entries that are already unlinked but still open.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_EXCL_UNLINK | IN_ONLYDIR;
constexpr std::uint32_t kContinuityLost = kFileEventMustScanSubDirs | kFileEventKernelDropped;
constexpr std::uint32_t kWatchLost = kFileEventMustScanSubDirs | kFileEventUserDropped;

std::atomic<std::uint64_t> g_last_event_id{1};

// fetch_add returns the old value, hence the + 1: the counter starts at 1, so the first record
// gets id 2.
std::uint64_t next_event_id() noexcept { return g_last_event_id.fetch_add(1, std::memory_order_acq_rel) + 1; }

std::string watch_errno_text(int error) {
  if (error == ENOSPC) return "the inotify watch limit is reached (raise fs.inotify.max_user_watches)";
  return std::strerror(error);
}

// Compares whole path components, not characters: /r/ab is not under /r/a, while /r/a and /r/a/b
// are.
bool under_or_equal(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// inotify tells directories apart; a symbolic link needs a look, and a removed entry is taken as
// the file it most likely was.
std::uint32_t item_type(const fs::path& path, bool directory) {
  if (directory) return kFileEventItemIsDir;
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) {
    if (S_ISLNK(status.st_mode)) return kFileEventItemIsSymlink;
    if (S_ISDIR(status.st_mode)) return kFileEventItemIsDir;
  }
  return kFileEventItemIsFile;
}

}  // namespace

std::uint64_t current_file_event_id() noexcept { return g_last_event_id.load(std::memory_order_acquire); }

// Once started, the watch map, the pending rename and the batch belong to the owner thread and
// have no lock. Only commands and accepting are shared under commands_lock, and finished is
// atomic.
struct FileEventStream::State {
  // The first half of a directory rename, held until the event with the same cookie shows where it
  // went, or until it is taken to have left the tree.
  struct PendingFrom {
    std::uint32_t cookie = 0;
    fs::path path;
  };

  fs::path root;
  Callback callback;
  FileEventStreamOptions options;
  UniqueFd inotify;
  UniqueFd wake;
  // An inotify event carries only a watch descriptor and an entry name, so this map supplies the
  // directory part of each path.
  std::map<int, fs::path> watches;
  int root_wd = -1;
  std::set<int> expected_ignored;  // watches whose end was already told
  std::optional<PendingFrom> pending_from;
  std::vector<FileEventRecord> batch;

  std::mutex commands_lock;
  std::deque<Command> commands;
  bool accepting = true;
  std::atomic<bool> finished = false;
  std::thread thread;

  void record(std::string path, std::uint32_t flags) {
    batch.push_back(FileEventRecord{.path = std::move(path), .flags = flags, .id = next_event_id()});
  }

  // -1 with errno set on failure.
  int add(const fs::path& path) {
    // Reports the same errno as the kernel's own limit, so callers handle both cases alike.
    if (options.watch_limit && watches.size() >= *options.watch_limit) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(inotify.get(), path.c_str(), kWatchMask);
  }

  // Watches a directory and every real directory below it; with `report` (it appeared after the
  // stream began) its entries are recorded as created. A directory that vanished meanwhile has
  // nothing left to watch.
  Status add_tree(const fs::path& directory, bool report) {
    // The watch goes in before the listing, so an entry created in between is not missed. It may
    // instead be recorded twice, once from the listing and once from its event.
    const int wd = add(directory);
    if (wd < 0) {
      if (report && (errno == ENOENT || errno == ENOTDIR)) return ok();
      return VelmoraError::message(fmt::format("cannot watch `{}`: {}", directory.string(), watch_errno_text(errno)));
    }
    // The kernel returns the existing descriptor for a directory it already watches, so the newest
    // path replaces the old one.
    watches.insert_or_assign(wd, directory);
    expected_ignored.erase(wd);
    // create adds the root before anything else, so the first descriptor is the root's.
    if (root_wd < 0) root_wd = wd;
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    if (error) {
      if (report && (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)) {
        return ok();
      }
      return VelmoraError::message(fmt::format("cannot list `{}`: {}", directory.string(), error.message()));
    }
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
      if (error) break;
      const fs::path child = entries->path();
      const auto status = entries->symlink_status(error);
      if (error) {
        error.clear();
        continue;  // gone between the listing and the look
      }
      // The type comes from symlink_status, so a link to a directory is recorded as a link and
      // never descended into.
      if (fs::is_directory(status)) {
        if (report) record(child.string(), kFileEventItemCreated | kFileEventItemIsDir);
        TRY(add_tree(child, report));
      } else if (report) {
        record(child.string(),
               kFileEventItemCreated | (fs::is_symlink(status) ? kFileEventItemIsSymlink : kFileEventItemIsFile));
      }
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // failure is only seen here.
    if (error) return VelmoraError::message(fmt::format("cannot list `{}`: {}", directory.string(), error.message()));
    return ok();
  }

  // Anything already inside a new directory was made before its watch existed, so add_tree reports
  // it from the listing. If that fails, a record without a path tells the callback to rescan.
  void appeared(const fs::path& directory) {
    if (!add_tree(directory, true)) record({}, kWatchLost);
  }

  void forget_under(const fs::path& directory) {
    for (auto it = watches.begin(); it != watches.end();) {
      if (it->first != root_wd && under_or_equal(it->second, directory)) {
        ::inotify_rm_watch(inotify.get(), it->first);
        // Removing a watch makes the kernel queue IN_IGNORED for it; noting the descriptor keeps
        // handle from reporting that as a lost watch.
        expected_ignored.insert(it->first);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Watches follow the inode through a rename, so only the stored paths need changing. With from
  // /r/a and to /r/b, the path /r/a/x/y skips three components and becomes /r/b/x/y.
  void rename_under(const fs::path& from, const fs::path& to) {
    for (auto& [wd, path] : watches) {
      if (wd == root_wd || !under_or_equal(path, from)) continue;
      fs::path moved = to;
      auto part = path.begin();
      for (auto skip = from.begin(); skip != from.end(); ++skip) ++part;
      for (; part != path.end(); ++part) moved /= *part;
      path = moved;
    }
  }

  // No matching arrival came, so the directory is treated as moved out of the tree and its watches
  // are dropped. Otherwise later changes would be reported under a path that no longer holds it.
  void settle_pending_from() {
    if (!pending_from) return;
    const fs::path moved_out = std::move(pending_from->path);
    pending_from.reset();
    forget_under(moved_out);
  }

  void handle(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      settle_pending_from();
      record({}, kContinuityLost);
      return;
    }
    // The two halves of a rename are matched by cookie; any other event arriving first settles the
    // pending half as a move out.
    if (pending_from && !((event.mask & IN_MOVED_TO) && event.cookie == pending_from->cookie)) settle_pending_from();
    if (event.mask & IN_IGNORED) {
      watches.erase(event.wd);
      // The kernel dropped a watch nobody saw go: what happens below it is no longer seen.
      if (!expected_ignored.erase(event.wd)) record({}, kWatchLost);
      return;
    }
    const auto found = watches.find(event.wd);
    // Events queued before forget_under removed the watch can still arrive.
    if (found == watches.end()) return;  // a watch already given up
    const fs::path watched = found->second;
    const bool directory = (event.mask & IN_ISDIR) != 0;
    // An event about the watched directory itself has no name, and its len is 0.
    const fs::path path = event.len > 0 ? watched / event.name : watched;

    if (event.mask & IN_UNMOUNT) {
      // The kernel follows an unmount with IN_IGNORED for the same watch, which must not be told
      // as a second loss.
      expected_ignored.insert(event.wd);
      record(watched.string(), kFileEventUnmount);
      return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      expected_ignored.insert(event.wd);
      // A subdirectory's own delete or move was told through its parent.
      if (event.wd == root_wd) record(watched.string(), kFileEventRootChanged);
      return;
    }
    if (event.mask & IN_CREATE) {
      record(path.string(), kFileEventItemCreated | item_type(path, directory));
      if (directory) appeared(path);
    } else if (event.mask & IN_DELETE) {
      record(path.string(), kFileEventItemRemoved | (directory ? kFileEventItemIsDir : kFileEventItemIsFile));
    } else if (event.mask & IN_MOVED_FROM) {
      record(path.string(), kFileEventItemRenamed | (directory ? kFileEventItemIsDir : kFileEventItemIsFile));
      // Only directories are held back, because files have no watches whose paths would need
      // moving.
      if (directory) pending_from = PendingFrom{.cookie = event.cookie, .path = path};
    } else if (event.mask & IN_MOVED_TO) {
      record(path.string(), kFileEventItemRenamed | item_type(path, directory));
      if (directory) {
        if (pending_from && pending_from->cookie == event.cookie) {
          rename_under(pending_from->path, path);
          pending_from.reset();
        } else {
          // Without a matching first half the directory came from outside, so it is watched and
          // its contents are reported as created.
          appeared(path);
        }
      }
    } else if (event.mask & IN_MODIFY) {
      record(path.string(), kFileEventItemModified | item_type(path, directory));
    } else if (event.mask & IN_ATTRIB) {
      record(path.string(), kFileEventItemInodeMetaMod | item_type(path, directory));
    }
  }

  void deliver() {
    if (batch.empty()) return;
    // The batch is emptied before the callback runs, so records made from then on start a new one.
    std::vector<FileEventRecord> records = std::move(batch);
    batch.clear();
    callback(records);
  }

  // Reads once; false when nothing was there or the read failed.
  bool read_once() {
    alignas(inotify_event) std::array<char, 65536> buffer{};
    const ssize_t n = ::read(inotify.get(), buffer.data(), buffer.size());
    if (n <= 0) {
      // EAGAIN only means the queue is empty. Other failures, except an interruption, may have
      // cost events, so the callback is told at once.
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        record({}, kContinuityLost);
        deliver();
      }
      return false;
    }
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      handle(*event);
      // Events vary in length: the fixed header is followed by len bytes of padded name, so a
      // 16-byte header with len 16 advances by 32.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return true;
  }

  bool wait_readable(int fd, int timeout_ms) {
    pollfd one{.fd = fd, .events = POLLIN, .revents = 0};
    for (;;) {
      const int ready = ::poll(&one, 1, timeout_ms);
      if (ready >= 0) return ready > 0;
      if (errno != EINTR) return false;
    }
  }

  // Waits for the first event, then reads until the queue is empty, so the records of several
  // reads normally go out in one callback.
  bool pump(std::chrono::milliseconds limit) {
    if (!wait_readable(inotify.get(), static_cast<int>(limit.count()))) return false;
    bool any = false;
    while (read_once()) {
      any = true;
      // A directory's rename sends its other half at once when it stays inside the tree.
      if (pending_from && !wait_readable(inotify.get(), 10)) settle_pending_from();
    }
    deliver();
    return any;
  }

  bool run_commands(FileEventStream& stream) {
    std::uint64_t count = 0;
    // One read resets the eventfd however many posts raised it. It comes before the queue is
    // emptied, so a later post leaves the eventfd readable and wakes the next poll.
    [[maybe_unused]] const auto drained = ::read(wake.get(), &count, sizeof count);
    for (;;) {
      Command command;
      {
        std::lock_guard guard(commands_lock);
        if (commands.empty()) return true;
        command = std::move(commands.front());
        commands.pop_front();
      }
      // The command runs outside the lock, so it may itself call post. On false, the commands
      // still queued are dropped unrun.
      if (!command(stream)) return false;
    }
  }

  void run(FileEventStream& stream) {
    set_current_thread_name(options.thread_name);
    // This record repeats the current id instead of taking a new one.
    batch.push_back(FileEventRecord{.path = {}, .flags = kFileEventHistoryDone, .id = current_file_event_id()});
    deliver();
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{.fd = inotify.get(), .events = POLLIN, .revents = 0},
                                pollfd{.fd = wake.get(), .events = POLLIN, .revents = 0}};
      const int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Events go first, so changes already readable are delivered before the commands run.
      if (fds[0].revents != 0) pump(std::chrono::milliseconds(0));
      if (fds[1].revents != 0 && !run_commands(stream)) break;
    }
    {
      std::lock_guard guard(commands_lock);
      // post checks this flag under the same lock, so a command is either queued before the clear
      // or refused.
      accepting = false;
      commands.clear();
    }
    finished.store(true, std::memory_order_release);
  }
};

FileEventStream::FileEventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<FileEventStream>> FileEventStream::create(const fs::path& root, Callback callback,
                                                                 FileEventStreamOptions options) {
  auto state = std::make_shared<State>();
  state->root = root;
  state->callback = std::move(callback);
  state->options = std::move(options);
  state->inotify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!state->inotify) {
    return VelmoraError::message(fmt::format("cannot create an inotify instance: {}", std::strerror(errno)));
  }
  state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake) return VelmoraError::message(fmt::format("cannot create an eventfd: {}", std::strerror(errno)));
  // Runs before any thread exists and without reporting, so entries already present produce no
  // records. Changes made before start wait in the inotify queue.
  TRY(state->add_tree(root, false));
  return std::unique_ptr<FileEventStream>(new FileEventStream(std::move(state)));
}

FileEventStream::~FileEventStream() {
  // Nothing to end if the thread never started or was already joined. The thread holds a pointer
  // to this object, so it must be joined here, and never from the owner thread itself.
  if (!state_->thread.joinable()) return;
  (void)post([](FileEventStream&) { return false; });
  state_->thread.join();
}

Status FileEventStream::start() {
  if (state_->thread.joinable()) return VelmoraError::message("the file-event stream has already started");
  try {
    state_->thread = std::thread([this] { state_->run(*this); });
  } catch (const std::system_error& error) {
    return VelmoraError::message(error.what());
  }
  return ok();
}

Status FileEventStream::post(Command command) {
  {
    std::lock_guard guard(state_->commands_lock);
    if (!state_->accepting) return VelmoraError::message("the file-event stream's owner has ended");
    state_->commands.push_back(std::move(command));
  }
  // The command is queued before the wake, so the owner finds it when it looks.
  const std::uint64_t one = 1;
  if (::write(state_->wake.get(), &one, sizeof one) != sizeof one) {
    return VelmoraError::message(fmt::format("cannot wake the file-event owner: {}", std::strerror(errno)));
  }
  return ok();
}

bool FileEventStream::finished() const noexcept { return state_->finished.load(std::memory_order_acquire); }

bool FileEventStream::join_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // std::thread has no timed join, so the flag is polled every 5 ms. It is set as the last step of
  // run, which leaves the join almost nothing to wait for.
  while (!finished()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (state_->thread.joinable()) state_->thread.join();
  return true;
}

bool FileEventStream::pump(std::chrono::milliseconds limit) { return state_->pump(limit); }

}  // namespace velmora::platform
