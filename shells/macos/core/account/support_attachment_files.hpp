#pragma once
// Reading the files a user attaches to a support request: regular files only (no symbolic link,
// folder, pipe or device), opened without blocking, read in bounded chunks within what is left of
// the 50 MiB budget, so a file that grows while it is read is caught. A batch is all or nothing.
// Any thread; the work stops at the next check once `stop` is requested.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace velmora::mac {

enum class SupportFilePreparationError { invalidFile, attachmentsTooLarge, cancelled };
// The notice text; empty for a cancellation, which shows nothing.
std::string description(SupportFilePreparationError error);

struct PreparedSupportFile {
  std::string data;
  std::string displayName;
  std::string uploadFilename;
  std::string contentType;
  std::optional<std::string> previewPNGData = {};
  bool operator==(const PreparedSupportFile&) const = default;
};

namespace SupportFileAttachmentProcessor {
inline constexpr std::uint64_t maximumTotalBytes = 52'428'800;
inline constexpr std::size_t readChunkBytes = 1'048'576;
// Previews made at once, beside the reading of the following files.
inline constexpr std::size_t maximumConcurrentPreviews = 4;

// The bytes of one regular file of at most `maximumBytes`.
std::expected<std::string, SupportFilePreparationError> readRegularFile(const std::filesystem::path& path,
                                                                        std::int64_t maximumBytes,
                                                                        std::stop_token stop = {});

// The platform's lookups: a MIME type for a file name (none when unknown) and a small preview PNG
// made from the bytes already read (none when they are no image the bounded reader accepts).
struct Platform {
  std::function<std::optional<std::string>(const std::filesystem::path&)> mimeType;
  std::function<std::optional<std::string>(const std::string& data)> previewPNG;
};

// Every path in order within `maximumTotalBytes` together, or the first failure. `previewPNG` may
// run on other threads, several at once.
std::expected<std::vector<PreparedSupportFile>, SupportFilePreparationError> prepareFiles(
    const std::vector<std::filesystem::path>& paths, std::int64_t maximumTotalBytes, const Platform& platform,
    std::stop_token stop = {});
}  // namespace SupportFileAttachmentProcessor

}  // namespace velmora::mac
