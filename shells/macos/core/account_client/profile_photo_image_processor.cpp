/*
 * Turns a chosen file into PNG bytes through a row of gates: a bounded read, a check of the
 * header's dimensions, the thumbnail, and a check of the output size. The first gate that fails
 * decides the error, and `description` gives the user's text for it. Cancellation has its own
 * failure type and is looked at between the steps.
 */
#include "account_client/profile_photo_image_processor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.hpp"

namespace velmora::mac {

std::string description(ProfilePhotoImageProcessorError error) {
  using enum ProfilePhotoImageProcessorError;
  switch (error) {
    case invalidFile:
      return "Choose a readable image file.";
    case inputTooLarge:
      return "The selected image file is too large. Choose one under 32 MB.";
    case imageTooLarge:
      return "The selected image dimensions are too large.";
    case unsupportedImage:
      return "The selected image could not be decoded.";
    // Leaves the switch for the return below, which also gives a value outside the enumeration a
    // text.
    case outputTooLarge:
      break;
  }
  return "The selected image could not be reduced to the supported profile-photo size.";
}

namespace {

using enum ProfilePhotoImageProcessorError;

// The whole regular file, bounded before a byte is read; a file that grows while read is refused.
std::expected<std::string, ProfilePhotoImageProcessorError> readBounded(const std::filesystem::path& file) {
  // Non-blocking: a FIFO the user picked fails its type check instead of hanging the open.
  platform::UniqueFd descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  // Examines the opened descriptor, not the path, so the type and size belong to the file that is
  // then read, even if the path is replaced meanwhile.
  if (!descriptor || ::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::unexpected(invalidFile);
  }
  // Also stops a negative size, which the unsigned cast below would turn into a huge one.
  if (status.st_size < 1) return std::unexpected(invalidFile);
  if (static_cast<std::size_t>(status.st_size) > ProfilePhotoImageProcessor::maximumInputBytes) {
    return std::unexpected(inputTooLarge);
  }
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t filled = 0;
  for (;;) {
    // The buffer is full, so one more byte is asked for. End of file (0) is the good case; a byte
    // means that the file has grown since its size was taken.
    if (filled == bytes.size()) {
      char extra = 0;
      const ssize_t more = ::read(descriptor.get(), &extra, 1);
      if (more < 0 && errno == EINTR) continue;
      if (more != 0) return std::unexpected(more > 0 ? inputTooLarge : invalidFile);
      return bytes;
    }
    const ssize_t got = ::read(descriptor.get(), bytes.data() + filled, bytes.size() - filled);
    // A signal interrupted the read before any data came; `filled` is unchanged, so the same read
    // is repeated.
    if (got < 0 && errno == EINTR) continue;
    // Zero here means that the file ended before the size first reported, so a shortened file is
    // refused and not padded with zero bytes.
    if (got <= 0) return std::unexpected(invalidFile);
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace

std::expected<std::string, ProfilePhotoImageProcessorFailure> ProfilePhotoImageProcessor::normalizedPNG(
    const std::filesystem::path& file, const ImageDecoding& decoding, std::stop_token cancellation) {
  const auto cancelled = [&] { return cancellation.stop_requested(); };
  // A stop during a step takes effect only once that step returns, since neither the read nor the
  // decoder is given the token.
  if (cancelled()) return std::unexpected(ProfilePhotoImageProcessingCancelled{});
  auto bytes = readBounded(file);
  if (!bytes) return std::unexpected(bytes.error());
  if (cancelled()) return std::unexpected(ProfilePhotoImageProcessingCancelled{});
  const auto header = decoding.headerDimensions(*bytes);
  if (!header || header->width <= 0 || header->height <= 0) return std::unexpected(unsupportedImage);
  // The sides are tested first, so the product is at most 400,000,000 and cannot overflow. 8,000
  // by 4,000 is exactly 32,000,000 and passes; 20,000 by 1,601 has allowed sides but 32,020,000
  // pixels and is refused.
  if (header->width > maximumSide || header->height > maximumSide || header->width * header->height > maximumPixels) {
    return std::unexpected(imageTooLarge);
  }
  if (cancelled()) return std::unexpected(ProfilePhotoImageProcessingCancelled{});
  auto png = decoding.thumbnailPNG(*bytes, thumbnailSide);
  if (!png) return std::unexpected(unsupportedImage);
  if (cancelled()) return std::unexpected(ProfilePhotoImageProcessingCancelled{});
  // An empty image shares the error of an oversized one.
  if (png->empty() || png->size() > maximumOutputBytes) return std::unexpected(outputTooLarge);
  return std::move(*png);
}

}  // namespace velmora::mac
