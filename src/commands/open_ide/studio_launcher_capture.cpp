// The Studio launcher's output files and their head-and-tail reading.

#include "commands/open_ide/studio_launcher_capture.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/temp_root.hpp"
#include "process/bounded_capture.hpp"
#include "text/text.hpp"

namespace velmora::commands {

namespace {

// Serves both as the size up to which a stream is read whole and as the limit passed to the
// renderer. A file of 16,384 bytes is kept entire; one of 16,385 loses the single byte at offset
// 8,192.
constexpr std::size_t kLauncherOutputLimit = 16'384;
constexpr std::size_t kLauncherOutputHalf = kLauncherOutputLimit / 2;

// Reads by absolute offset, so the descriptor's own position does not matter. Short reads are
// continued, and a file that ends before `length` gives a shorter string, not an error.
Result<std::string> read_launcher_range(int fd, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return VelmoraError::io_last();
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

// The size is taken once. Studio may still be appending, so bytes that arrive after the fstat are
// left out and the tail is the tail as of that moment.
Result<std::string> read_launcher_stream(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return VelmoraError::io_last();
  const auto total = static_cast<std::uint64_t>(st.st_size);
  if (total <= kLauncherOutputLimit) {
    const auto all = TRY(read_launcher_range(fd, 0, static_cast<std::size_t>(total)));
    return process::render_bounded_output(all, {}, all.size(), kLauncherOutputLimit);
  }
  const auto head = TRY(read_launcher_range(fd, 0, kLauncherOutputHalf));
  const auto tail = TRY(read_launcher_range(fd, total - kLauncherOutputHalf, kLauncherOutputHalf));
  return process::render_bounded_output(head, tail, total, kLauncherOutputLimit);
}

// O_NOFOLLOW refuses a symlink at the final name. The mode counts only when `flags` has O_CREAT.
Result<platform::UniqueFd> open_launcher_file(const std::string& path, int flags) {
  platform::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return VelmoraError::io_last();
  return fd;
}

}  // namespace

Result<StudioLauncherOutputCapture> StudioLauncherOutputCapture::create() {
  std::string pattern = (platform::temporary_directory() / "velmora-studio-launcher-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return VelmoraError::io_last();
  StudioLauncherOutputCapture capture;
  // Set before the first open: if one of the opens below fails, the destructor of `capture` still
  // removes the directory.
  capture.directory_ = buffer.data();
  const std::string out = capture.directory_ + "/stdout";
  const std::string err = capture.directory_ + "/stderr";
  capture.stdout_write_ = TRY(open_launcher_file(out, O_WRONLY | O_CREAT | O_EXCL | O_APPEND));
  capture.stderr_write_ = TRY(open_launcher_file(err, O_WRONLY | O_CREAT | O_EXCL | O_APPEND));
  // The read descriptors must be opened while the names still exist, since release_after_spawn
  // unlinks them.
  capture.stdout_read_ = TRY(open_launcher_file(out, O_RDONLY));
  capture.stderr_read_ = TRY(open_launcher_file(err, O_RDONLY));
  return capture;
}

StudioLauncherOutputCapture::~StudioLauncherOutputCapture() { release_after_spawn(); }

void StudioLauncherOutputCapture::release_after_spawn() noexcept {
  stdout_write_.reset();
  stderr_write_.reset();
  // An empty name means the release was already done, so finish and the destructor can both call
  // this again.
  if (directory_.empty()) return;
  ::unlink((directory_ + "/stdout").c_str());
  ::unlink((directory_ + "/stderr").c_str());
  ::rmdir(directory_.c_str());
  directory_.clear();
}

Result<std::string> StudioLauncherOutputCapture::finish() && {
  release_after_spawn();
  const auto out = TRY(read_launcher_stream(stdout_read_.get()));
  const auto err = TRY(read_launcher_stream(stderr_read_.get()));
  return render_studio_launcher_output(out, err);
}

std::string render_studio_launcher_output(std::string_view stdout_text, std::string_view stderr_text) {
  std::string result;
  const auto out = text::trim(stdout_text);
  const auto err = text::trim(stderr_text);
  if (!out.empty()) result = "Studio launcher stdout:\n" + std::string(out);
  if (!err.empty()) {
    if (!result.empty()) result += "\n\n";
    result += "Studio launcher stderr:\n" + std::string(err);
  }
  return result;
}

}  // namespace velmora::commands
