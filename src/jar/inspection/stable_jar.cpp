#include "jar/inspection/stable_jar.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <optional>

#include "confined_fs/stage_hook.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::jar::inspection {

namespace {

constexpr std::size_t kChunk = 65536;

VelmoraError changed(const std::filesystem::path& jar) {
  return VelmoraError::message(
      fmt::format("JAR `{}` changed or is not a bounded plain file during inspection", jar.string()));
}

bool same_times_and_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

Result<std::size_t> pread_some(int fd, char* buffer, std::size_t length, std::uint64_t offset) {
  while (true) {
    const ssize_t n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return VelmoraError::io_last();
  }
}

}  // namespace

Result<std::string> StableJarReader::read_at(std::uint64_t offset, std::uint64_t length) const {
  std::string out;
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const std::size_t n = TRY(pread_some(fd_, out.data() + done, length - done, offset + done));
    if (n == 0) break;
    done += n;
  }
  out.resize(done);
  return out;
}

Result<std::string> StableJarReader::read_all(std::uint64_t limit) const {
  return read_at(0, std::min<std::uint64_t>(limit + 1, size_ + 1));
}

Status revalidate(const std::filesystem::path& jar, int fd, const struct stat& snapshot) {
  struct stat open_stat{};
  if (::fstat(fd, &open_stat) != 0) return VelmoraError::io_last();
  struct stat path_stat{};
  if (::lstat(jar.c_str(), &path_stat) != 0) return VelmoraError::io_last();
  if (!S_ISREG(open_stat.st_mode) || !same_times_and_identity(open_stat, snapshot) || !S_ISREG(path_stat.st_mode) ||
      !same_times_and_identity(path_stat, open_stat)) {
    return changed(jar);
  }
  return ok();
}

Result<digest::Sha256Digest> digest(const std::filesystem::path& jar, int fd, std::uint64_t expected_size) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return VelmoraError::io_last();
  digest::Sha256Hasher hasher;
  std::uint64_t total = 0;
  std::string buffer(kChunk, '\0');
  while (true) {
    ssize_t n = 0;
    do {
      n = ::read(fd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return VelmoraError::io_last();
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > expected_size) return VelmoraError::message("JAR grew while computing its inspection digest");
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    confined_fs::reach_stage("inspection digest chunk", jar.string());
  }
  if (total != expected_size) return VelmoraError::message("JAR was truncated while computing its inspection digest");
  if (::lseek(fd, 0, SEEK_SET) < 0) return VelmoraError::io_last();
  return hasher.finish();
}

Status with_stable_jar(const std::filesystem::path& jar, const Inspection& inspection) {
  platform::UniqueFd fd(::open(jar.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return VelmoraError::io_last();
  struct stat snapshot{};
  if (::fstat(fd.get(), &snapshot) != 0) return VelmoraError::io_last();
  if (S_ISREG(snapshot.st_mode) && static_cast<std::uint64_t>(snapshot.st_size) > kStableJarMaxBytes) {
    return VelmoraError::message(fmt::format("JAR `{}` is {} bytes, over the {} byte bound of a JAR this inspects; "
                                             "nothing was changed",
                                             jar.string(), snapshot.st_size, kStableJarMaxBytes));
  }
  if (!S_ISREG(snapshot.st_mode) || snapshot.st_size <= 0) return changed(jar);
  const auto size = static_cast<std::uint64_t>(snapshot.st_size);
  TRY(revalidate(jar, fd.get(), snapshot));
  const auto first = TRY(digest(jar, fd.get(), size));
  TRY(revalidate(jar, fd.get(), snapshot));
  confined_fs::reach_stage("before the JAR inspection", jar.string());
  TRY(inspection(StableJarReader(fd.get(), size), first));
  const auto second = TRY(digest(jar, fd.get(), size));
  TRY(revalidate(jar, fd.get(), snapshot));
  if (first != second) return changed(jar);
  return ok();
}

}  // namespace velmora::jar::inspection
