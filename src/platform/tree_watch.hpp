#pragma once
// A recursive file-event watch over directory trees and single files (inotify), the stand-in for
// the portable file-watching facility. One thread reads the events and calls the handler with
// each, in order. A directory that appears is watched and then scanned, so its entries are
// reported as created; both sides of a rename inside the watch arrive as one event. What it
// cannot report exactly it says so: lost events (the kernel queue overflowed) and errors (a root
// deleted, moved or unmounted, the watch limit reached) are events of their own.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"

namespace velmora::platform {

enum class TreeWatchKind {
  CreateFile,
  RemoveFile,
  CreateFolder,
  RemoveFolder,
  ModifyData,
  ModifyMetadata,
  RenameFrom,  // the other side lies outside the watch
  RenameTo,
  RenameBoth,  // old path, then new path
};

struct TreeWatchEvent {
  TreeWatchKind kind = TreeWatchKind::ModifyData;
  std::vector<std::filesystem::path> paths;
  bool events_lost = false;          // a rescan is needed; kind and paths say nothing
  std::optional<std::string> error;  // the watch failed; kind and paths say nothing
};

struct TreeWatchOptions {
  // A lower watch limit than the kernel's, for tests of the limit.
  std::optional<std::size_t> watch_limit;
};

class TreeWatcher {
 public:
  using Handler = std::function<void(const TreeWatchEvent&)>;

  static Result<std::unique_ptr<TreeWatcher>> create(Handler handler, TreeWatchOptions options = {});
  // Stops the thread; the handler is not called after this returns.
  ~TreeWatcher();
  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

  // Before start: a directory and everything below it (never following links), or one file.
  // The watch limit names fs.inotify.max_user_watches.
  Status watch_recursive(const std::filesystem::path& root);
  Status watch_single(const std::filesystem::path& file);
  // Starts delivering events; watches added before it count from their registration.
  Status start();

  struct State;

 private:
  explicit TreeWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmora::platform
