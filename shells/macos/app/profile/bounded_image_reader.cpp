/*
 * Turns picked image files and attachment bytes into small PNGs. normalizedPNG checks the file on
 * disk first, while previewPNG starts from bytes in memory; both then go through read, which
 * refuses by header size before decoding, and encodePNG, which writes the result afresh.
 * normalizedPNG polls its stop token between these steps, so a decode already running finishes
 * before a cancellation is noticed.
 */
#include "profile/bounded_image_reader.hpp"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeDatabase>
#include <cmath>
#include <system_error>

namespace velmora::mac {

namespace BoundedImageReader {

std::expected<QImage, Failure> read(QIODevice& device, int longestSide) {
  // Qt keeps one allocation limit for the whole process, so this also governs image reads
  // elsewhere.
  QImageReader::setAllocationLimit(allocationLimitMiB);
  QImageReader reader(&device);
  reader.setDecideFormatFromContent(true);
  if (!reader.canRead() || reader.format().isEmpty()) return std::unexpected(Failure::notAnImage);
  const QSize size = reader.size();
  if (!size.isValid() || size.width() < 1 || size.height() < 1) return std::unexpected(Failure::notAnImage);
  // Widened before multiplying because the sides are not yet bounded: 60,000 by 60,000 is
  // 3,600,000,000, beyond a 32-bit int.
  const long long pixels = static_cast<long long>(size.width()) * size.height();
  if (size.width() > maximumSide || size.height() > maximumSide || pixels > maximumPixels)
    return std::unexpected(Failure::tooLarge);
  // The scale of the longer side, never above 1; each side rounded half away from zero, at least 1.
  const double scale = std::min(1.0, static_cast<double>(longestSide) / std::max(size.width(), size.height()));
  // With longestSide 1024, 4000 by 3000 has scale 0.256 and becomes 1024 by 768. A 20,000 by 5
  // strip has scale 0.0512; its short side would round to 0, an empty size, hence the floor of 1.
  const QSize target(std::max(1, static_cast<int>(std::lround(size.width() * scale))),
                     std::max(1, static_cast<int>(std::lround(size.height() * scale))));
  // The scaled size is in the stored orientation; the tag turns the scaled image afterwards.
  reader.setScaledSize(target);
  reader.setAutoTransform(true);
  QImage image = reader.read();
  if (image.isNull()) return std::unexpected(Failure::decodeFailed);
  // Readers without a scaled decode may hand back a larger image.
  if (std::max(image.width(), image.height()) > longestSide)
    image = image.scaled(QSize(longestSide, longestSide), Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return image;
}

std::optional<std::string> encodePNG(const QImage& image) {
  if (image.isNull()) return std::nullopt;
  // A new image over the same pixels carries none of the source's text keys.
  QImage clean(image.constBits(), image.width(), image.height(), image.bytesPerLine(), image.format());
  // The wrapper only borrows the source's pixels; the copy gives it its own.
  clean = clean.copy();
  // The wrapper starts without a colour space; restoring it keeps the pixel values' meaning in the
  // PNG.
  clean.setColorSpace(image.colorSpace());
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
  QImageWriter writer(&buffer, "png");
  if (!writer.write(clean)) return std::nullopt;
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace BoundedImageReader

std::string description(ProfilePhotoImageProcessorError error) {
  using enum ProfilePhotoImageProcessorError;
  switch (error) {
    case invalidFile: return "Choose a readable image file.";
    // The figure in this text is maximumInputBytes (33,554,432) written out, so the two must
    // change together.
    case inputTooLarge: return "The selected image file is too large. Choose one under 32 MB.";
    case imageTooLarge: return "The selected image dimensions are too large.";
    case unsupportedImage: return "The selected image could not be decoded.";
    case outputTooLarge: return "The selected image could not be reduced to the supported profile-photo size.";
    case cancelled: return "";
  }
  return "";
}

std::expected<std::string, ProfilePhotoImageProcessorError> ProfilePhotoImageProcessor::normalizedPNG(
    const std::filesystem::path& from, std::stop_token stop) {
  using enum ProfilePhotoImageProcessorError;
  if (stop.stop_requested()) return std::unexpected(cancelled);
  if (from.empty()) return std::unexpected(invalidFile);
  std::error_code error;
  const auto status = std::filesystem::status(from, error);
  if (error || !std::filesystem::is_regular_file(status)) return std::unexpected(invalidFile);
  const auto size = std::filesystem::file_size(from, error);
  // A failed file_size returns the largest uintmax_t, so the error is tested before the value is
  // compared with the limit.
  if (error || size < 1) return std::unexpected(invalidFile);
  if (size > maximumInputBytes) return std::unexpected(inputTooLarge);
  if (stop.stop_requested()) return std::unexpected(cancelled);
  QFile file(QString::fromStdString(from.string()));
  if (!file.open(QIODevice::ReadOnly)) return std::unexpected(invalidFile);
  auto image = BoundedImageReader::read(file, maximumPixelSize);
  if (!image) {
    // notAnImage and decodeFailed share one message; only oversized dimensions get their own.
    return std::unexpected(image.error() == BoundedImageReader::Failure::tooLarge ? imageTooLarge
                                                                                   : unsupportedImage);
  }
  if (stop.stop_requested()) return std::unexpected(cancelled);
  auto png = BoundedImageReader::encodePNG(*image);
  if (!png) return std::unexpected(unsupportedImage);
  if (stop.stop_requested()) return std::unexpected(cancelled);
  // Bounded sides do not bound the bytes: 1024 by 1024 is 4 MiB raw at 4 bytes a pixel, but 8 MiB
  // at 8 bytes, which may compress to more than the 5 MiB limit.
  if (png->empty() || png->size() > maximumOutputBytes) return std::unexpected(outputTooLarge);
  return std::move(*png);
}

std::optional<std::string> SupportAttachmentPreview::previewPNG(const std::string& data) {
  // Borrows the caller's bytes without copying, so data must stay unchanged until the decode ends.
  QByteArray bytes = QByteArray::fromRawData(data.data(), static_cast<qsizetype>(data.size()));
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  auto image = BoundedImageReader::read(buffer, maximumPixelSize);
  if (!image) return std::nullopt;
  return BoundedImageReader::encodePNG(*image);
}

std::optional<std::string> SupportAttachmentPreview::mimeType(const std::filesystem::path& path) {
  static const QMimeDatabase database;
  const auto type = database.mimeTypeForFile(QString::fromStdString(path.filename().string()),
                                             QMimeDatabase::MatchExtension);
  // The database answers an unknown extension with its default type, which is treated as no
  // answer. Only the name is matched; the file is not opened.
  if (!type.isValid() || type.isDefault()) return std::nullopt;
  return type.name().toStdString();
}

}  // namespace velmora::mac
