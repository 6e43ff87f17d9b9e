/*
 * Loads metadata files whole into memory and hands them on only if the file stayed the same from
 * open to end of read. The read takes one status record before the bytes and two after, one
 * through the descriptor and one through the name, and compares them. Its outcomes split in two: a
 * rejection travels as an error, while a missing or unreadable file is a successful result with
 * its own state. The live inputs wrap that read and, when collecting, turn rejections into
 * recorded warnings so that one bad file doesn't stop the run.
 */
#include "ide_runtime/metadata_inputs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "paths/display.hpp"
#include "platform/dir_stream.hpp"
#include "platform/unique_fd.hpp"
#include "platform/wall_clock.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {

namespace {

constexpr std::size_t kMaxRecordedRejections = 16;

VelmoraError reject(const std::filesystem::path& path, std::string_view reason) {
  return VelmoraError::RuntimeSelectionInputRejected{fmt::format("{}: {}", paths::display(path), reason)};
}

TextRead unreadable(IoError error) { return TextRead{TextRead::Unreadable{std::move(error)}}; }

// read(2) retried while interrupted.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

namespace selection_text {

// Only `b` is tested for being regular, since equal modes carry the file type over to `a`.
// Status-change time is compared too because a program can set the modification time back after a
// write, but that very act moves the status-change time.
bool same_revision(const struct stat& a, const struct stat& b) noexcept {
  return S_ISREG(b.st_mode) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_nlink == b.st_nlink &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

Result<TextRead> read(const std::filesystem::path& path) {
  // Non-blocking, so a named pipe at the path is refused instead of waited on.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return TextRead{TextRead::Missing{}};
    return unreadable(IoError::last());
  }
  struct stat first {};
  if (::fstat(fd.get(), &first) != 0) return unreadable(IoError::last());
  if (!S_ISREG(first.st_mode)) return reject(path, "not a regular file");
  // A file of exactly 4,194,304 bytes passes. The size is checked before the buffer is allocated,
  // so an oversized file costs no memory.
  if (static_cast<std::uint64_t>(first.st_size) > kMetadataByteBound) {
    return reject(path, "input exceeds the 4-MiB metadata byte bound");
  }
  const auto size = static_cast<std::size_t>(first.st_size);
  std::string bytes;
  try {
    bytes.resize(size);
  } catch (const std::bad_alloc&) {
    return reject(path, "bounded payload allocation failed");
  }
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = read_some(fd.get(), bytes.data() + done, size - done);
    if (n < 0) return unreadable(IoError::last());
    // End of file before `size` bytes means the file shrank after its status was taken. Returning
    // here also keeps the loop from spinning on zero-byte reads.
    if (n == 0) return reject(path, "input truncated during bounded read");
    done += static_cast<std::size_t>(n);
  }
  // Reading stopped at the size seen at first, so growth would go unnoticed as a cut-off text. One
  // more byte is requested to show it; a file that reports size 0 yet yields data is rejected here
  // as well.
  char extra = 0;
  const ssize_t more = read_some(fd.get(), &extra, 1);
  if (more > 0) return reject(path, "input grew during bounded read");
  if (more < 0) return unreadable(IoError::last());

  struct stat second {};
  if (::fstat(fd.get(), &second) != 0) return unreadable(IoError::last());
  // The descriptor still refers to the old file after a rename puts another one at the path, so
  // its status alone would look unchanged. Looking the name up again exposes the replacement.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return reject(path, "input name disappeared or became unreadable");
  if (!same_revision(first, second) || !same_revision(first, named)) {
    return reject(path, "input revision or named binding changed");
  }
  // Bad encoding counts as unreadable, not as a rejection, so it never enters the recorded
  // warnings. It is tested after the revision checks, which therefore decide first for a file
  // caught in mid-write.
  if (!text::is_valid_utf8(bytes)) {
    return unreadable(IoError::custom(IoKind::invalid_data, "stream did not contain valid UTF-8"));
  }
  return TextRead{TextRead::Text{std::move(bytes)}};
}

}  // namespace selection_text

std::optional<std::filesystem::path> LiveInputs::home_from_environment() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home);
}

LiveInputs LiveInputs::create(std::filesystem::path project_root) {
  LiveInputs inputs;
  inputs.home = home_from_environment();
  inputs.project_root = std::move(project_root);
  return inputs;
}

Result<TextRead> LiveInputs::bounded_text(const std::filesystem::path& path) {
  auto read = selection_text::read(path);
  if (read || !collect_rejections || !read.error().is<VelmoraError::RuntimeSelectionInputRejected>()) return read;
  const std::string shown = read.error().text();
  // Sizes 0 to 15 take a full warning and size 16 takes the closing line. The list then holds 17
  // entries and matches neither branch, so later rejections add nothing.
  if (rejections.size() < kMaxRecordedRejections) {
    rejections.push_back(fmt::format("skipped runtime metadata: {}", shown));
  } else if (rejections.size() == kMaxRecordedRejections) {
    rejections.emplace_back("additional rejected runtime metadata omitted");
  }
  return unreadable(IoError::custom(IoKind::other, shown));
}

bool LiveInputs::metadata_exists(const std::filesystem::path& path) const {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

std::uint64_t LiveInputs::observation_time_ms() const { return unix_time_millis(); }

std::uint64_t unix_time_millis() { return platform::unix_time_millis(); }

std::expected<std::vector<std::filesystem::path>, IoError> LiveInputs::children(
    const std::filesystem::path& directory) const {
  platform::DirStream stream(::opendir(directory.c_str()));
  if (!stream) return std::unexpected(IoError::last());
  std::vector<std::filesystem::path> out;
  // The limit counts stored entries, so "." and ".." don't use it up.
  while (out.size() < kMaxDirectoryChildren) {
    // readdir(3) ends the stream at its end and on a failure alike; what was read is kept.
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(directory / name);
  }
  return out;
}

}  // namespace velmora::ide_runtime
