#pragma once
// The stand-in for a device-relative file-event stream with event ids (FSEvents), on inotify. One
// stream watches every directory of one tree; its records carry the facility's flag bits and an
// id from this process's counter, which starts at 1 and is never persisted, so ids mean nothing to
// another process. The stream's owner thread polls the inotify instance and a command eventfd: it
// delivers each read of records to the callback, runs posted commands, and a command may pump
// further records itself while it waits for one (one instance keeps the order of its events, so a
// marker's creation read back proves that every earlier change was delivered). The first delivery
// is a synthetic history-done record. What inotify cannot tell exactly is flagged: a queue overflow,
// a failed watch add or a watch the kernel dropped lose continuity; the root's delete, move or
// unmount changes the root.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "error/result.hpp"

namespace velmora::platform {

// The facility's flag bits, as its records carry them.
inline constexpr std::uint32_t kFileEventMustScanSubDirs = 0x1;
inline constexpr std::uint32_t kFileEventUserDropped = 0x2;
inline constexpr std::uint32_t kFileEventKernelDropped = 0x4;
inline constexpr std::uint32_t kFileEventHistoryDone = 0x10;
inline constexpr std::uint32_t kFileEventRootChanged = 0x20;
inline constexpr std::uint32_t kFileEventUnmount = 0x80;
inline constexpr std::uint32_t kFileEventItemCreated = 0x100;
inline constexpr std::uint32_t kFileEventItemRemoved = 0x200;
inline constexpr std::uint32_t kFileEventItemInodeMetaMod = 0x400;
inline constexpr std::uint32_t kFileEventItemRenamed = 0x800;
inline constexpr std::uint32_t kFileEventItemModified = 0x1000;
inline constexpr std::uint32_t kFileEventItemIsFile = 0x10000;
inline constexpr std::uint32_t kFileEventItemIsDir = 0x20000;
inline constexpr std::uint32_t kFileEventItemIsSymlink = 0x40000;

struct FileEventRecord {
  std::string path;  // absolute; empty for history-done and continuity records
  std::uint32_t flags = 0;
  std::uint64_t id = 0;
};

// The last id this process handed out (1 before any record).
std::uint64_t current_file_event_id() noexcept;

struct FileEventStreamOptions {
  // A lower watch limit than the kernel's, for tests of the limit.
  std::optional<std::size_t> watch_limit;
  std::string thread_name = "velmora-jps-fsevents";
};

class FileEventStream {
 public:
  // Called on the owner thread, one read of records at a time, never concurrently.
  using Callback = std::function<void(std::span<const FileEventRecord>)>;
  // Runs on the owner thread; false ends the thread after it.
  using Command = std::function<bool(FileEventStream&)>;

  // Watches `root` and every real directory below it; fails with the text of the first directory
  // that cannot be watched (the watch limit names fs.inotify.max_user_watches).
  static Result<std::unique_ptr<FileEventStream>> create(const std::filesystem::path& root, Callback callback,
                                                         FileEventStreamOptions options = {});
  // Ends the thread (as a posted stop would) and joins it.
  ~FileEventStream();
  FileEventStream(const FileEventStream&) = delete;
  FileEventStream& operator=(const FileEventStream&) = delete;

  // Starts the owner thread; its first delivery is the history-done record.
  Status start();
  // Queues a command and wakes the owner; fails once the owner has ended.
  Status post(Command command);
  // The owner has ended (a command returned false, or it could not read its events).
  bool finished() const noexcept;
  // Joins an ended owner within `limit`; false when it has not ended by then.
  bool join_within(std::chrono::milliseconds limit);

  // Owner thread only: delivers what the instance holds, waiting at most `limit` for the first
  // record; returns whether anything was delivered.
  bool pump(std::chrono::milliseconds limit);

  struct State;

 private:
  explicit FileEventStream(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace velmora::platform
