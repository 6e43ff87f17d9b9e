/*
 * Turns the chosen paths into named, typed byte buffers, with previews where the platform makes
 * them. Files are read one after another on the calling thread, each within what the earlier ones
 * left of the budget, while previews of files already read run on other threads. Those threads
 * refer to bytes held in the result vector, so its elements must not move until the previews have
 * finished. The first failure or a stop request drops the whole batch.
 */
#include "account/support_attachment_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <future>

#include "account/support_request.hpp"
#include "text/text.hpp"

namespace velmora::mac {

std::string description(SupportFilePreparationError error) {
  switch (error) {
    case SupportFilePreparationError::invalidFile:
      return "Choose readable regular files. Folders and symbolic links cannot be attached.";
    case SupportFilePreparationError::attachmentsTooLarge: return "Attached files must be 50 MiB or smaller in total.";
    case SupportFilePreparationError::cancelled: return "";
  }
  return "";
}

namespace SupportFileAttachmentProcessor {
namespace {

// Owns the open file, so each early return below closes it; a failed open leaves a negative value,
// which is not closed.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<std::string, SupportFilePreparationError> readRegularFile(const std::filesystem::path& path,
                                                                        std::int64_t maximumBytes,
                                                                        std::stop_token stop) {
  using enum SupportFilePreparationError;
  if (path.empty()) return std::unexpected(invalidFile);
  // Non-blocking so a named pipe or a device cannot stall the open; no symbolic link as the file.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(invalidFile);
  struct stat status {};
  // Asks the open descriptor, not the path, so the file checked is the one read even if the path
  // is replaced meanwhile.
  if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0)
    return std::unexpected(invalidFile);
  // Refused before the reserve, so the size of an oversized file never drives an allocation.
  if (status.st_size > maximumBytes) return std::unexpected(attachmentsTooLarge);
  std::string data;
  data.reserve(static_cast<std::size_t>(status.st_size));
  if (stop.stop_requested()) return std::unexpected(cancelled);
  std::string chunk(readChunkBytes, '\0');
  for (;;) {
    // Never negative, since a read beyond the budget returns below. With a budget of 10 and 10
    // bytes read it is 0 and one byte is requested: getting none ends the file, getting one means
    // it grew.
    const std::int64_t remaining = maximumBytes - static_cast<std::int64_t>(data.size());
    // One byte past the budget is how a file that grew after the size check shows.
    const auto request = static_cast<std::size_t>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(static_cast<std::int64_t>(readChunkBytes), remaining + 1)));
    const ssize_t got = ::read(file.fd, chunk.data(), request);
    if (got < 0) {
      // A signal interrupted the read before any byte arrived; the same request is made again.
      if (errno == EINTR) continue;
      return std::unexpected(invalidFile);
    }
    if (got == 0) break;
    if (got > remaining) return std::unexpected(attachmentsTooLarge);
    data.append(chunk.data(), static_cast<std::size_t>(got));
    if (stop.stop_requested()) return std::unexpected(cancelled);
  }
  return data;
}

std::expected<std::vector<PreparedSupportFile>, SupportFilePreparationError> prepareFiles(
    const std::vector<std::filesystem::path>& paths, std::int64_t maximumTotalBytes, const Platform& platform,
    std::stop_token stop) {
  using enum SupportFilePreparationError;
  if (maximumTotalBytes < 0) return std::unexpected(attachmentsTooLarge);
  // Room for every file up front: a file's bytes stay where they are while its preview is made
  // beside the reading of the next ones.
  std::vector<PreparedSupportFile> prepared;
  prepared.reserve(paths.size());
  std::deque<std::pair<std::size_t, std::future<std::optional<std::string>>>> previews;
  // Takes results from the oldest preview on, blocking until at most `keep` are left. Each carries
  // the index of its file, so results land in the right element.
  auto collect = [&](std::size_t keep) {
    while (previews.size() > keep) {
      prepared[previews.front().first].previewPNGData = previews.front().second.get();
      previews.pop_front();
    }
  };
  // Every path of the function waits for the previews still running (they read `prepared`).
  struct Drain {
    decltype(previews)& running;
    ~Drain() {
      // A preview whose `get` threw is still in the queue but no longer valid, and waiting on it
      // would be undefined.
      for (auto& [index, preview] : running)
        if (preview.valid()) preview.wait();
    }
  } drain{previews};
  std::int64_t total = 0;
  for (const auto& path : paths) {
    if (stop.stop_requested()) return std::unexpected(cancelled);
    // With a budget of 50 and a first file of 30, the second may hold 20 at most.
    const std::int64_t remaining = maximumTotalBytes - total;
    auto data = readRegularFile(path, remaining, stop);
    if (!data) return std::unexpected(data.error());
    if (static_cast<std::int64_t>(data->size()) > remaining) return std::unexpected(attachmentsTooLarge);
    total += static_cast<std::int64_t>(data->size());
    const std::string name = AccountSupportAttachment::safeFilename(text::trim(path.filename().string()));
    const auto mime = platform.mimeType ? platform.mimeType(path) : std::nullopt;
    prepared.push_back(PreparedSupportFile{
        std::move(*data), name, name,
        AccountSupportAttachment::safeContentType(mime.value_or(AccountSupportAttachment::fallbackContentType)),
        std::nullopt});
    if (platform.previewPNG) {
      const auto& bytes = prepared.back().data;
      previews.emplace_back(prepared.size() - 1,
                            std::async(std::launch::async, [&platform, &bytes] { return platform.previewPNG(bytes); }));
      collect(maximumConcurrentPreviews);
    }
  }
  // The previews must all be in before `prepared` is moved into the result.
  collect(0);
  if (stop.stop_requested()) return std::unexpected(cancelled);
  return prepared;
}

}  // namespace SupportFileAttachmentProcessor
}  // namespace velmora::mac
