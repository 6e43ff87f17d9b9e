#pragma once
// The controller cache root's one operation: a verified cache directory for a revision, compiled
// once per user and shared by every project's broker. Every check and compilation holds the
// root's compile lock. A compilation writes into a private temporary sibling and only a verified
// one is renamed into place (never over an existing name), so a broker killed mid-compile leaves
// a temporary, never a half-written cache. Every process that may write into a temporary holds
// its writer lock (an exclusive flock on the temporary, inherited by the compiler), so a later
// holder of the compile lock removes exactly the temporaries whose writers are all gone.
// An existing cache that fails verification is never used nor changed: it is moved to the root's
// one refused slot (replacing the one kept there), kept for diagnosis, and the revision compiled
// afresh.

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>

#include "error/result.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

inline constexpr std::string_view kControllerCompileLockName = "controller-compile.lock";
// Where the last cache that failed verification is kept.
inline constexpr std::string_view kRefusedControllerCacheName = "controller-refused";

struct ControllerCacheCompileFailure {
  std::string error;
  bool settled = false;  // no compiler process can still write into the directory
};

// What one revision's cache is made of: the compile writes it, the verification proves it.
class ControllerCacheCompilation {
 public:
  virtual ~ControllerCacheCompilation() = default;
  // The cache revision, 64 lowercase hexadecimal digits.
  virtual std::string revision() const = 0;
  // Writes the complete cache (source, classes, artifacts, manifest) into `directory`, an empty
  // owner-only directory; the compiler run observes the stop flag and the deadline. Every child
  // that may write into the directory inherits `writer_lock`.
  virtual std::expected<void, ControllerCacheCompileFailure> compile_into(const std::filesystem::path& directory,
                                                                          int writer_lock,
                                                                          const std::atomic<bool>& stop,
                                                                          rt::Deadline deadline) = 0;
  // The directory holds exactly this revision's cache.
  virtual Status verify(const std::filesystem::path& directory) = 0;
};

// "controller-" and the revision's first 32 characters, in the root.
std::filesystem::path controller_cache_directory(const std::filesystem::path& root, std::string_view revision);

// After a failed compile into `directory`: when `settled` (no compiler can still write), its
// single-linked private files and then the directory are removed; the lock is released in every
// case. Returns the failure text with every clean-up or unlock failure joined to it.
std::string failed_controller_cache_compile(int lock_fd, const std::filesystem::path& lock_path,
                                            const std::filesystem::path& directory, std::string failure, bool settled);

// The root is an existing private directory. Returns the verified cache directory.
Result<std::filesystem::path> ensure_controller_compiled(const std::filesystem::path& root,
                                                         ControllerCacheCompilation& compilation,
                                                         const std::atomic<bool>& stop, rt::Deadline deadline);

}  // namespace velmora::headless_jps
