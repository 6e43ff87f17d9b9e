/*
 * Opens a file only when its path resolves to itself and names a regular file with a single link,
 * then compares two such files through the descriptors it kept. The values recorded by open are
 * what still_matches later checks against both the descriptor and the name. The comparison rewinds
 * and moves the descriptors' file offsets, so the two arguments need separate open descriptions
 * that nothing else reads meanwhile.
 */
#include "jps_watch/mirror_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "jps_records/status_records.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

std::optional<OpenedMirrorFile> OpenedMirrorFile::open(const fs::path& path) {
  // realpath resolves links in every component, whereas O_NOFOLLOW below covers only the last one.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved || !same_path_components(fs::path(resolved.get()), path)) return std::nullopt;
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return std::nullopt;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat opened {};
  // The lstat and the open are separate steps; equal device and inode show that both saw the same
  // file.
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino || opened.st_nlink != 1 || named.st_nlink != 1 ||
      static_cast<std::uint64_t>(opened.st_size) > MIRROR_FILE_MAX_BYTES) {
    return std::nullopt;
  }
  OpenedMirrorFile file;
  file.path = path;
  file.modified = {static_cast<std::int64_t>(opened.st_mtim.tv_sec), static_cast<std::int64_t>(opened.st_mtim.tv_nsec)};
  file.device = static_cast<std::uint64_t>(opened.st_dev);
  file.inode = static_cast<std::uint64_t>(opened.st_ino);
  file.size = static_cast<std::uint64_t>(opened.st_size);
  file.descriptor = std::move(fd);
  return file;
}

bool OpenedMirrorFile::still_matches() const {
  struct stat opened {};
  struct stat named {};
  if (::fstat(descriptor.get(), &opened) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return S_ISREG(named.st_mode) && S_ISREG(opened.st_mode) && static_cast<std::uint64_t>(opened.st_dev) == device &&
         static_cast<std::uint64_t>(opened.st_ino) == inode && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino && opened.st_nlink == 1 && named.st_nlink == 1 &&
         static_cast<std::uint64_t>(opened.st_size) == size &&
         FingerprintTime{static_cast<std::int64_t>(opened.st_mtim.tv_sec),
                         static_cast<std::int64_t>(opened.st_mtim.tv_nsec)} == modified;
}

bool files_are_bounded_byte_identical(const OpenedMirrorFile& first, const OpenedMirrorFile& second,
                                      std::uint64_t& budget) {
  if (first.size != second.size) return false;
  // Saturates instead of wrapping: a size of 10 costs 20, and a size above half the range costs
  // UINT64_MAX.
  const std::uint64_t cost = first.size > UINT64_MAX / 2 ? UINT64_MAX : first.size * 2;
  if (budget < cost) return false;
  budget -= cost;
  if (::lseek(first.descriptor.get(), 0, SEEK_SET) != 0 || ::lseek(second.descriptor.get(), 0, SEEK_SET) != 0) {
    return false;
  }
  constexpr std::size_t kChunk = 65'536;
  std::vector<char> a(kChunk);
  std::vector<char> b(kChunk);
  while (true) {
    const ssize_t got_a = ::read(first.descriptor.get(), a.data(), kChunk);
    if (got_a < 0) return false;
    const ssize_t got_b = ::read(second.descriptor.get(), b.data(), kChunk);
    // Unequal counts give false even when a short read, not a length difference, caused them.
    if (got_b < 0 || got_a != got_b) return false;
    // Both files ended together, but equal bytes count only if neither file changed while it was
    // read.
    if (got_a == 0) return first.still_matches() && second.still_matches();
    if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(got_a)) != 0) return false;
  }
}

}  // namespace velmora::headless_jps
