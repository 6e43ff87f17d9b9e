#include "platform/user_defaults_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "platform/random.hpp"

namespace velmora::mac::user_defaults_file {

namespace fs = std::filesystem;

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// Renames within one folder without replacing an existing name. Filesystems without renameat2's
// flags get a check-then-rename, which is as good as they allow.
int renameNoReplace(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st {};
  if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string temporaryName(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  const auto suffix = platform::random_hex(8);
  return fmt::format(".{}.{}.{}.tmp", name, ::getpid(), suffix ? *suffix : std::to_string(++counter));
}

}  // namespace

StoreRead readStoreFile(const fs::path& file) {
  StoreRead read;
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return read;
    read.kind = errno == ELOOP ? StoreRead::Kind::link : StoreRead::Kind::unopenable;
    read.errorNumber = errno;
    return read;
  }
  read.kind = StoreRead::Kind::unusable;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    read.problem = fmt::format("its status cannot be read: {}", std::strerror(errno));
    return read;
  }
  if (!S_ISREG(st.st_mode)) {
    read.problem = fmt::format("it is {}", kindOf(st.st_mode));
    return read;
  }
  const std::string tooLarge = fmt::format("it is larger than {} MiB", kMaximumStoreBytes >> 20);
  if (static_cast<std::uint64_t>(st.st_size) > kMaximumStoreBytes) {
    read.problem = tooLarge;
    return read;
  }
  // One byte more than the bound shows a file that grew past it after the status was read.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      if (bytes.size() > kMaximumStoreBytes) {
        read.problem = tooLarge;
        return read;
      }
      bytes.resize(std::min(bytes.size() * 2, kMaximumStoreBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read.problem = fmt::format("it cannot be read: {}", std::strerror(errno));
      return read;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  read.kind = StoreRead::Kind::bytes;
  read.bytes = std::move(bytes);
  return read;
}

std::expected<fs::path, int> moveStoreFileAside(const fs::path& file) {
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(errno);
  const std::string name = file.filename().string();
  const std::string base = name + ".unreadable-" + utcStamp();
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const std::string aside = attempt == 1 ? base : fmt::format("{}-{}", base, attempt);
    const int error = renameNoReplace(dir.get(), name, aside);
    if (error == EEXIST) continue;
    if (error != 0) return std::unexpected(error);
    ::fsync(dir.get());
    return folder / aside;
  }
  return std::unexpected(EEXIST);
}

ReplaceOutcome replaceStoreFile(const fs::path& file, std::string_view bytes) {
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  std::error_code ec;
  if (fs::create_directories(folder, ec)) ::chmod(folder.c_str(), 0700);
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return ReplaceOutcome::failed;
  ::fchmod(dir.get(), 0700);
  const std::string name = file.filename().string();
  const std::string temporary = temporaryName(name);
  Descriptor fd(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return ReplaceOutcome::failed;
  const auto discard = [&](ReplaceOutcome outcome) {
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    return outcome;
  };
  if (::fchmod(fd.get(), 0600) != 0 || !writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0 || fd.close() != 0)
    return discard(ReplaceOutcome::failed);

  // Into an empty place at once; over an existing file by swapping the two and looking at what
  // came out, so a link that appears at any moment is swapped back, never replaced or followed.
  const int placed = renameNoReplace(dir.get(), temporary, name);
  if (placed == EEXIST) {
    if (::renameat2(dir.get(), temporary.c_str(), dir.get(), name.c_str(), RENAME_EXCHANGE) == 0) {
      struct stat previous {};
      if (::fstatat(dir.get(), temporary.c_str(), &previous, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(previous.st_mode)) {
        ::renameat2(dir.get(), temporary.c_str(), dir.get(), name.c_str(), RENAME_EXCHANGE);
        return discard(ReplaceOutcome::refused);
      }
      ::unlinkat(dir.get(), temporary.c_str(), 0);
    } else {
      if (errno != EINVAL && errno != ENOSYS) return discard(ReplaceOutcome::failed);
      struct stat previous {};
      if (::fstatat(dir.get(), name.c_str(), &previous, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(previous.st_mode))
        return discard(ReplaceOutcome::refused);
      if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0)
        return discard(ReplaceOutcome::failed);
    }
  } else if (placed != 0) {
    return discard(ReplaceOutcome::failed);
  }
  // The folder is not flushed: the caller waits on the main thread, and a rename lost to a power
  // cut leaves the previous whole file.
  return ReplaceOutcome::replaced;
}

}  // namespace velmora::mac::user_defaults_file
