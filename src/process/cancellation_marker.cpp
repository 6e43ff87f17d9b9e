/*
 * Answers whether a build should stop, from two sources: a process-wide atomic flag that stays set
 * once raised, and a marker path looked up anew on each call.
 */
#include "process/cancellation_marker.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace velmora::process {

Result<bool> cooperative_cancellation_requested(const std::filesystem::path& marker) {
  struct stat st {};
  if (::lstat(marker.c_str(), &st) == 0) return true;
  // A missing parent directory also gives ENOENT and so counts as no request.
  if (errno == ENOENT) return false;
  return IoError::last();
}

namespace {

// Trivially destructible, so a late signal never meets a destroyed flag.
std::atomic<bool> g_interruption{false};

std::atomic<bool>& interruption() { return g_interruption; }

}  // namespace

void request_build_interruption() noexcept { interruption().store(true, std::memory_order_release); }

bool build_interruption_requested() noexcept { return interruption().load(std::memory_order_acquire); }

const std::shared_ptr<const std::atomic<bool>>& build_interruption_flag() {
  // Built from an empty owner, the pointer refers to the global flag without owning it, so
  // releasing the last copy deletes nothing.
  static const std::shared_ptr<const std::atomic<bool>> shared(std::shared_ptr<std::atomic<bool>>{}, &interruption());
  return shared;
}

Result<bool> build_cancellation_requested(const std::optional<std::filesystem::path>& marker) {
  // The flag comes first, so an unreadable marker can't turn a requested interruption into an
  // error.
  if (build_interruption_requested()) return true;
  if (!marker) return false;
  return cooperative_cancellation_requested(*marker);
}

}  // namespace velmora::process
