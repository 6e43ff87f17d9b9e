#pragma once
// Another process holding a store's lock file: flock(1) keeps an exclusive lock on it while
// its command runs.

#include <fcntl.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/unique_fd.hpp"
#include "rt/file_lock.hpp"
#include "support/scoped_child.hpp"

namespace velmora::build_memory_tuning::testing {

// True once some other open file description holds the lock.
inline bool held_elsewhere(const std::filesystem::path& lock_path) {
  const platform::UniqueFd fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  const auto taken = rt::try_lock_exclusive(fd.get());
  if (taken && *taken) (void)rt::unlock_file(fd.get());
  return taken && !*taken;
}

// Starts `flock -x {lock} sleep {seconds}` and waits until it holds the lock.
inline std::unique_ptr<velmora::testing::ScopedChild> hold_lock(const std::filesystem::path& lock_path,
                                                                std::string seconds) {
  auto child = std::make_unique<velmora::testing::ScopedChild>(
      std::vector<std::string>{"flock", "-x", lock_path.string(), "sleep", std::move(seconds)});
  if (!velmora::testing::eventually([&] { return held_elsewhere(lock_path); })) return nullptr;
  return child;
}

}  // namespace velmora::build_memory_tuning::testing
