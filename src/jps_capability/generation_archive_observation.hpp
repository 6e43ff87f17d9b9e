#pragma once
// The revisions of the classpath archives one launch discovery inspected, carried to its
// generation fingerprint, so each archive is opened stable once, proved unchanged when it is
// fingerprinted, and never read twice. At most 1,024 archives and 512 KiB of paths are kept; an
// archive that does not fit is fingerprinted from the file system instead.

#include <filesystem>
#include <map>
#include <string_view>

#include "error/result.hpp"
#include "jps_state/stable_fingerprint.hpp"

namespace velmora::headless_jps::generation_archive_observation {

inline constexpr std::size_t MAX_ARCHIVES = 1'024;
inline constexpr std::size_t MAX_PATH_BYTES = 524'288;

// Opens the path read-only and proves it still has the recorded revision.
Status revalidate(const std::filesystem::path& path, std::string_view label,
                  const StableFingerprintFileRevision& recorded);

class GenerationArchiveObservation {
 public:
  // The archive's path once it is proved a stable regular file (recorded when it fits).
  Result<std::filesystem::path> inspect(const std::filesystem::path& path, std::string_view label);
  // Feeds the path and its revision, the recorded one when there is one (and forgets it).
  Status fingerprint(FingerprintHasher& hasher, const std::filesystem::path& path, std::string_view label);
  bool records(const std::filesystem::path& path) const;
  std::size_t size() const noexcept { return archives_.size(); }

 private:
  std::map<std::string, std::pair<std::filesystem::path, StableFingerprintFileRevision>> archives_;
  std::size_t path_bytes_ = 0;
};

}  // namespace velmora::headless_jps::generation_archive_observation
