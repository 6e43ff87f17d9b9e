/*
 * Reads the version and ordinal from the first 12 bytes of the builder state file, and polls until
 * a wanted ordinal appears. The file is checked by path, opened, read through its descriptor and
 * revalidated before any byte is interpreted. A direct read reports every failure except absence,
 * while the polling loop simply tries again until its deadline.
 */
#include "jps_state/fs_state_ordinal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "jps_state/stable_fingerprint.hpp"
#include "paths/display.hpp"

namespace velmora::headless_jps::fs_state_ordinal {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLabel = "JPS fs_state";
constexpr std::uint64_t kFsStateMaxBytes = 268'435'456;
// One byte more than the 12-byte head, so a file that holds nothing after the ordinal is refused.
constexpr std::uint64_t kFsStateMinBytes = 13;
constexpr std::uint64_t kJavaLongMax = 9'223'372'036'854'775'807ull;

VelmoraError ordinal_failure(std::string text) { return VelmoraError::message(std::move(text)); }

}  // namespace

Result<FsStateOrdinal> read_fs_state_ordinal(const fs::path& path) {
  const std::string shown = paths::display(path);
  struct stat status {};
  // `lstat` describes a symbolic link itself, so a link fails the regular-file test below whatever
  // it points to.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return FsStateOrdinal{0, 1};
    return ordinal_failure(fmt::format("cannot inspect JPS fs_state `{}`: {}", shown, std::strerror(errno)));
  }
  if (!S_ISREG(status.st_mode)) return ordinal_failure(fmt::format("JPS fs_state `{}` is not a regular file", shown));
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size < kFsStateMinBytes || size > kFsStateMaxBytes) {
    return ordinal_failure(fmt::format("JPS fs_state `{}` has an invalid size", shown));
  }
  auto opened = TRY(open_stable_fingerprint_file(path, kLabel, kFsStateMaxBytes, false));
  // The size is tested again on the opened file, which may have shrunk or been replaced since the
  // `lstat`.
  if (opened.revision.size < kFsStateMinBytes) {
    return ordinal_failure(fmt::format("JPS fs_state `{}` has an invalid size", shown));
  }
  unsigned char head[12];
  std::size_t got = 0;
  // `pread` may return fewer bytes than asked, so the loop continues at the offset reached; 0
  // means the file ended before the head was complete.
  while (got < sizeof head) {
    const ssize_t n = ::pread(opened.descriptor.get(), head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return ordinal_failure(fmt::format("cannot read JPS fs_state `{}`: {}", shown,
                                         n < 0 ? std::strerror(errno) : "the file ended early"));
    }
    got += static_cast<std::size_t>(n);
  }
  TRY(validate_stable_fingerprint_file(opened.descriptor.get(), path, kLabel, opened.revision));
  std::uint32_t version_bits = 0;
  // Big-endian on any host: bytes 00 00 00 03 give 3.
  for (int i = 0; i < 4; ++i) version_bits = (version_bits << 8) | head[i];
  const auto version = static_cast<std::int32_t>(version_bits);
  if (version != 3)
    return ordinal_failure(fmt::format("JPS fs_state `{}` uses unsupported version {}", shown, version));
  std::uint64_t ordinal = 0;
  for (int i = 4; i < 12; ++i) ordinal = (ordinal << 8) | head[i];
  // A negative Java long, such as eight FF bytes, appears here as a huge unsigned value and is
  // refused by the same test.
  if (ordinal >= kJavaLongMax) return ordinal_failure("JPS fs_state ordinal is outside the supported range");
  return FsStateOrdinal{ordinal, ordinal + 1};
}

Status wait_for_fs_ordinal(const fs::path& path, std::uint64_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    const auto read = read_fs_state_ordinal(path);
    // Only equality counts, so a higher ordinal keeps the loop waiting. A missing file reads as 0
    // and satisfies an expected 0.
    if (read && read->ordinal == expected) return ok();
    if (std::chrono::steady_clock::now() >= deadline) {
      return ordinal_failure(
          fmt::format("JPS completed but fs_state `{}` did not persist ordinal {}", paths::display(path), expected));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace velmora::headless_jps::fs_state_ordinal
