/*
 * Opens a JVM's performance-data file level by level and turns consistent copies of it into GC
 * samples. `for_pid` works out the directory and user name, and `open` acquires the descriptors
 * and records the file size. From then on `read_sample` repeats `read_once`, which puts `validate`
 * before and after its reads. The JVM can update the file at the same time, so a copy is decoded
 * only when its header agrees with separate readings taken before and after it.
 */
#include "server_memory_monitor/perfdata.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_status.hpp"
#include "platform/fs.hpp"
#include "platform/temp_root.hpp"
#include "text/text.hpp"

namespace velmora::server_memory_monitor::perfdata {

namespace {

constexpr std::size_t kAccountBuffer = 65536;
constexpr int kReadAttempts = 3;

VelmoraError failure(std::string_view reason) {
  return VelmoraError::message(fmt::format("server-memory perfdata: {}", reason));
}

VelmoraError unsafe() { return failure("unsafe performance-data ownership, type, mode or size"); }

// The JVM's temporary directory stands for a per-user one: a shared directory such as /tmp is
// accepted when root or the user owns it and it is sticky or writable by its owner only.
bool temporary_directory_is_safe(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  // The sticky bit stops other users from renaming or removing entries they do not own. Mode 1777
  // therefore passes, 0755 passes for lack of foreign write bits, and 0777 fails.
  return (st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// Opening relative to a held descriptor means that a later change to the path above it cannot
// redirect the lookup. A link in the last component is refused.
Result<platform::UniqueFd> open_directory_at(int at, const std::string& name) {
  const std::string kernel = TRY(platform::kernel_name(name));
  platform::UniqueFd fd(::openat(at, kernel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return IoError::last();
  return fd;
}

// One pread may deliver less than asked, so the loop continues at the advanced offset. Reaching
// the end of the file early is an error, never a short success.
Status pread_exact(int fd, char* out, std::size_t length, off_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (n == 0) return IoError::custom(IoKind::unexpected_eof, "failed to fill whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

bool control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

Result<std::string> effective_user_name() {
  std::vector<char> buffer(kAccountBuffer);
  struct passwd entry {};
  struct passwd* found = nullptr;
  const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
  // getpwuid_r returns 0 with a null result when the user has no entry, so the error code alone is
  // not enough.
  if (error != 0 || found == nullptr || found->pw_name == nullptr)
    return failure("native user identity is unavailable");
  // `pw_name` points into the local buffer, so the name is copied before that is freed.
  return std::string(found->pw_name);
}

}  // namespace

Result<std::string> hsperfdata_directory_name(std::string_view user_name) {
  if (!text::is_valid_utf8(user_name)) return failure("native user name is not UTF-8");
  if (user_name.empty() || user_name.find('/') != std::string_view::npos) return failure("native user name is invalid");
  // Walks code points, not bytes. U+0085 is a control character, but the byte 0x85 also occurs in
  // the UTF-8 form of `Å`, which a byte test would wrongly refuse. Validity is checked first
  // because the decoding relies on it.
  for (std::string_view rest = user_name; !rest.empty();) {
    char32_t c = 0;
    rest.remove_prefix(text::decode_one(rest, &c));
    if (control_character(c)) return failure("native user name is invalid");
  }
  return "hsperfdata_" + std::string(user_name);
}

bool validate_metadata(const struct stat& st, bool directory) {
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return false;
  if (directory) return S_ISDIR(st.st_mode);
  // One link means that the file has no second name elsewhere. The lower size bound comes before
  // the unsigned cast, so a negative size does not reach it.
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size >= static_cast<off_t>(perfdata_format::kHeaderBytes) &&
         static_cast<std::uint64_t>(st.st_size) <= perfdata_format::kMaxBufferBytes;
}

Status require_binding(int directory_fd, std::string_view name, const struct stat& opened) {
  const std::string kernel = TRY(platform::kernel_name(name));
  struct stat named {};
  // A link placed under the name is examined itself, not its target, so it differs from the opened
  // object. Comparing the mode also reveals a permission change since `opened` was taken.
  if (::fstatat(directory_fd, kernel.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return IoError::last();
  if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino || named.st_mode != opened.st_mode) {
    return failure("performance-data path was replaced");
  }
  return ok();
}

Result<PerfDataSource> PerfDataSource::for_pid(std::uint32_t pid) {
  std::error_code error;
  // Resolved first because `open` refuses a link as the last component, which would rule out a
  // temporary root that is itself a link.
  const std::filesystem::path temporary = std::filesystem::canonical(platform::jvm_performance_data_root(), error);
  if (error) return IoError::from_errno(error.value());
  const std::string user = TRY(effective_user_name());
  return open(temporary, TRY(hsperfdata_directory_name(user)), pid);
}

Result<PerfDataSource> PerfDataSource::open(const std::filesystem::path& temporary_directory,
                                            std::string_view directory_name, std::uint32_t pid) {
  if (pid == 0) return failure("target PID is invalid");
  PerfDataSource source;
  source.temporary_directory_ = temporary_directory;
  source.directory_name_ = directory_name;
  source.file_name_ = std::to_string(pid);
  source.temporary_fd_.reset(::open(temporary_directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!source.temporary_fd_) return IoError::last();
  if (!temporary_directory_is_safe(TRY(platform::fstat_fd(source.temporary_fd_.get())))) return unsafe();
  // The parent directory is checked before its child is opened, and the child is looked up through
  // the parent's descriptor.
  source.directory_fd_ = TRY(open_directory_at(source.temporary_fd_.get(), source.directory_name_));
  if (!validate_metadata(TRY(platform::fstat_fd(source.directory_fd_.get())), true)) return unsafe();
  source.file_fd_.reset(
      ::openat(source.directory_fd_.get(), source.file_name_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!source.file_fd_) return IoError::last();
  // This size is the reference for later validations; a file that is resized afterwards fails
  // them, and a new source has to be opened.
  source.size_at_open_ = static_cast<std::uint64_t>(TRY(platform::fstat_fd(source.file_fd_.get())).st_size);
  TRY(source.validate());
  return source;
}

// Goes from the temporary directory down to the file, pairing a check of each held object with
// proof that its name still leads to it.
Status PerfDataSource::validate() const {
  const struct stat temporary = TRY(platform::fstat_fd(temporary_fd_.get()));
  if (!temporary_directory_is_safe(temporary)) return unsafe();
  // No parent descriptor is held for this top directory, so its full path is looked up again.
  const struct stat named = TRY(platform::lstat_path(temporary_directory_));
  if (!S_ISDIR(named.st_mode) || named.st_dev != temporary.st_dev || named.st_ino != temporary.st_ino) {
    return failure("temporary directory changed");
  }
  const struct stat directory = TRY(platform::fstat_fd(directory_fd_.get()));
  if (!validate_metadata(directory, true)) return unsafe();
  TRY(require_binding(temporary_fd_.get(), directory_name_, directory));
  const struct stat file = TRY(platform::fstat_fd(file_fd_.get()));
  if (!validate_metadata(file, false)) return unsafe();
  TRY(require_binding(directory_fd_.get(), file_name_, file));
  if (static_cast<std::uint64_t>(file.st_size) != size_at_open_) return failure("performance-data size changed");
  char head[8];
  TRY(pread_exact(file_fd_.get(), head, sizeof head, 0));
  // Byte 6 may hold any value. During `open` a mismatch here prevents the binding, whereas in
  // `read_once` it costs just that attempt.
  if (std::memcmp(head, "\xCA\xFE\xC0\xC0", 4) != 0 || (head[4] != 0 && head[4] != 1) || head[5] != 2 || head[7] != 1) {
    return failure("HotSpot performance-data header is unavailable");
  }
  return ok();
}

Result<GcSample> PerfDataSource::read_once() const {
  TRY(validate());
  std::string first(perfdata_format::kHeaderBytes, '\0');
  TRY(pread_exact(file_fd_.get(), first.data(), first.size(), 0));
  const perfdata_format::Header header = TRY(perfdata_format::Header::parse(first, size_at_open_));
  // Only the used part named by the header is read, not the whole file.
  std::string buffer(header.used, '\0');
  TRY(pread_exact(file_fd_.get(), buffer.data(), buffer.size(), 0));
  std::string second(perfdata_format::kHeaderBytes, '\0');
  TRY(pread_exact(file_fd_.get(), second.data(), second.size(), 0));
  TRY(validate());
  // The three header readings must be identical. If the used size changes between the first and
  // the last, they differ and the copy is dropped.
  if (first != second || std::string_view(buffer).substr(0, first.size()) != first) {
    return failure("performance-data structure changed during read");
  }
  return perfdata_format::decode(buffer);
}

Result<GcSample> PerfDataSource::read_sample() const {
  Result<GcSample> attempt = read_once();
  // Counting starts at 1 because one attempt is already made. The retries follow without a pause,
  // and a success stops them.
  for (int i = 1; i < kReadAttempts && !attempt; ++i) attempt = read_once();
  return attempt;
}

}  // namespace velmora::server_memory_monitor::perfdata
