#pragma once
// Word that one open file has changed: bytes written or cut off, its status changed (mode,
// owner, link count, so also a name removed or replaced), its writer closed it, or it was
// moved or deleted. The watch follows the open file itself, never whatever its path names
// later. It is a hint to look again sooner, not a proof of anything: a reader still polls on
// its own cadence, and a watch the kernel refuses (instances used up) is inactive and simply
// never reports a change.

#include "platform/unique_fd.hpp"

namespace velmora::platform {

class FileChangeWatch {
 public:
  // Inactive: never reports a change.
  FileChangeWatch() = default;

  // Watches the file open on `fd`; inactive when the kernel refuses the watch.
  static FileChangeWatch of_open_file(int fd) noexcept;

  bool active() const noexcept { return notify_.valid(); }
  // Readable while a change is pending; -1 when inactive. For the rt waits.
  int fd() const noexcept { return notify_.get(); }
  // Forgets the changes reported so far. Never blocks.
  void clear() const noexcept;

 private:
  explicit FileChangeWatch(UniqueFd notify) noexcept : notify_(std::move(notify)) {}
  UniqueFd notify_;
};

}  // namespace velmora::platform
