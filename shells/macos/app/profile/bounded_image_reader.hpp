#pragma once
// Images the user picks (a profile photo, support attachments) decoded within fixed bounds: the
// header is read first, and nothing is decoded for more than 32,000,000 pixels or 20,000 pixels a
// side; the decode itself is a scaled read (the longer side at most the size asked for) with the
// orientation tag applied, under Qt's allocation limit. Output is PNG without text chunks or other
// metadata. Any thread.

#include <QImage>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

class QIODevice;

namespace velmora::mac {

namespace BoundedImageReader {
inline constexpr long long maximumPixels = 32'000'000;
inline constexpr int maximumSide = 20'000;
// Qt's allocation limit for every bounded read, in MiB: a 32,000,000-pixel image at 64 bits a pixel.
inline constexpr int allocationLimitMiB = 256;

enum class Failure { notAnImage, tooLarge, decodeFailed };
// The image of `device` with its longer side at most `longestSide` (never enlarged), upright.
std::expected<QImage, Failure> read(QIODevice& device, int longestSide);
// PNG bytes of `image`, without its text or any other metadata of the source; none on failure.
std::optional<std::string> encodePNG(const QImage& image);
}  // namespace BoundedImageReader

enum class ProfilePhotoImageProcessorError { invalidFile, inputTooLarge, imageTooLarge, unsupportedImage, outputTooLarge, cancelled };
// The user's message; empty for a cancellation, which shows nothing.
std::string description(ProfilePhotoImageProcessorError error);

namespace ProfilePhotoImageProcessor {
inline constexpr std::uintmax_t maximumInputBytes = 33'554'432;
inline constexpr std::size_t maximumOutputBytes = 5'242'880;
inline constexpr int maximumPixelSize = 1024;
// The chosen image file as an upright PNG of at most 1,024 pixels a side and 5 MiB, no metadata.
std::expected<std::string, ProfilePhotoImageProcessorError> normalizedPNG(const std::filesystem::path& from,
                                                                         std::stop_token stop = {});
}  // namespace ProfilePhotoImageProcessor

namespace SupportAttachmentPreview {
inline constexpr int maximumPixelSize = 144;
// A preview PNG of attachment bytes that hold an image the bounded reader accepts; none otherwise.
std::optional<std::string> previewPNG(const std::string& data);
// The MIME type the shared type database gives the file's name; none when it knows none.
std::optional<std::string> mimeType(const std::filesystem::path& path);
}  // namespace SupportAttachmentPreview

}  // namespace velmora::mac
