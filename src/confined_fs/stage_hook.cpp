/*
 * Keeps one process-wide callback under a mutex, with an atomic flag in front so that reach_stage
 * returns without locking while none is set.
 */
#include "confined_fs/stage_hook.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace velmora::confined_fs {

namespace {

std::atomic<bool> hook_set{false};
std::mutex hook_mutex;
std::shared_ptr<const StageHook> current_hook;

}  // namespace

StageHook set_stage_hook(StageHook hook) {
  std::lock_guard lock(hook_mutex);
  StageHook previous = current_hook ? *current_hook : StageHook{};
  const bool set = static_cast<bool>(hook);
  current_hook = set ? std::make_shared<const StageHook>(std::move(hook)) : nullptr;
  hook_set.store(set, std::memory_order_release);
  return previous;
}

void reach_stage(std::string_view stage, std::string_view name) {
  if (!hook_set.load(std::memory_order_acquire)) return;
  // This copy shares ownership, so a callback that another thread replaces during the call stays
  // alive until the call has returned.
  std::shared_ptr<const StageHook> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = current_hook;
  }
  // Called without the lock, so the callback may itself use the confined operations.
  if (hook) (*hook)(stage, name);
}

}  // namespace velmora::confined_fs
