/*
 * Remembers the revision of each inspected archive by path, so that fingerprinting can use it
 * after proving the file unchanged. A launch calls inspect first and fingerprint later; the latter
 * consumes the record and returns its share of the path budget. Paths without a record take the
 * metadata route.
 */
#include "jps_capability/generation_archive_observation.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

#include "error/io_error.hpp"
#include "paths/display.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps::generation_archive_observation {
namespace fs = std::filesystem;

namespace {

// Paths compare by their components: the key is the components joined by single slashes.
std::string component_key(const fs::path& path) {
  // "/a//b/./c/" becomes "/a/b/c": empty and "." parts are dropped, and no slash is added after
  // the root. ".." is kept, so such a path has a key of its own.
  std::string key;
  for (const auto& part : path) {
    if (part.empty() || part.native() == ".") continue;
    if (!key.empty() && key != "/") key.push_back('/');
    key += part.native();
  }
  return key;
}

}  // namespace

Status revalidate(const fs::path& path, std::string_view label, const StableFingerprintFileRevision& recorded) {
  // O_NOFOLLOW refuses a link put in the archive's place, and O_NONBLOCK keeps the open from
  // hanging if a FIFO stands there.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return VelmoraError::message(
        fmt::format("cannot reopen {} `{}`: {}", label, paths::display(path), IoError::from_errno(errno).text()));
  }
  return validate_stable_fingerprint_file(fd.get(), path, label, recorded);
}

bool GenerationArchiveObservation::records(const fs::path& path) const {
  return archives_.contains(component_key(path));
}

Result<fs::path> GenerationArchiveObservation::inspect(const fs::path& path, std::string_view label) {
  const std::string key = component_key(path);
  if (const auto found = archives_.find(key); found != archives_.end()) {
    TRY(revalidate(path, label, found->second.second));
    return path;
  }
  const OpenedStableFile opened = TRY(open_stable_fingerprint_file(path, label, UNBOUNDED_FINGERPRINT_BYTES, false));
  TRY(validate_stable_fingerprint_file(opened.descriptor.get(), path, label, opened.revision));
  // Exceeding either limit isn't an error: the archive is still accepted, only not remembered.
  if (archives_.size() < MAX_ARCHIVES && path_bytes_ + path.native().size() <= MAX_PATH_BYTES) {
    path_bytes_ += path.native().size();
    archives_.emplace(key, std::pair{path, opened.revision});
  }
  return path;
}

Status GenerationArchiveObservation::fingerprint(FingerprintHasher& hasher, const fs::path& path,
                                                 std::string_view label) {
  const auto found = archives_.find(component_key(path));
  if (found == archives_.end()) return fingerprint_path_metadata(hasher, path, label);
  // Proved before anything is fed, so on failure the hasher is untouched and the record remains.
  TRY(revalidate(path, label, found->second.second));
  fingerprint_path_text(hasher, path);
  found->second.second.fingerprint(hasher);
  // Subtracts the stored path's length, since that was what was added; the argument may spell the
  // same key with a different length.
  path_bytes_ -= found->second.first.native().size();
  archives_.erase(found);
  return ok();
}

}  // namespace velmora::headless_jps::generation_archive_observation
