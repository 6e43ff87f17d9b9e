#include "platform/image_decoding/qt_image_decoding.hpp"

#include <algorithm>
#include <cmath>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

namespace velmora::mac {

namespace {

// A reader over bytes the caller keeps alive for the reader's life; nothing is copied.
struct BytesReader {
  explicit BytesReader(std::string_view bytes)
      : data(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))), buffer(&data) {
    buffer.open(QIODevice::ReadOnly);
    reader.setDevice(&buffer);
  }
  QByteArray data;
  QBuffer buffer;
  QImageReader reader;
};

std::optional<QImage> decode(std::string_view bytes) {
  BytesReader in(bytes);
  in.reader.setAutoTransform(true);
  QImage image = in.reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

}  // namespace

QtImageDecoding::QtImageDecoding() { QImageReader::setAllocationLimit(allocationLimitMegabytes); }

std::optional<ImageDimensions> QtImageDecoding::headerDimensions(std::string_view bytes) const {
  BytesReader in(bytes);
  if (!in.reader.canRead() || in.reader.format().isEmpty()) return std::nullopt;
  const QSize size = in.reader.size();
  return ImageDimensions{size.isValid() ? size.width() : 0, size.isValid() ? size.height() : 0};
}

std::optional<ImageDimensions> QtImageDecoding::decodedDimensions(std::string_view bytes) const {
  const auto image = decode(bytes);
  if (!image) return std::nullopt;
  return ImageDimensions{image->width(), image->height()};
}

std::optional<std::string> QtImageDecoding::thumbnailPNG(std::string_view bytes, int maximumSide) const {
  BytesReader in(bytes);
  QImageReader& reader = in.reader;
  reader.setAutoTransform(true);
  // A scaled read: a reader that decodes at a reduced size (JPEG's DCT scaling) never holds the
  // full image. The size is in the stored orientation, which the transform turns afterwards.
  if (const QSize stored = reader.size();
      stored.isValid() && (stored.width() > maximumSide || stored.height() > maximumSide)) {
    const double scale = static_cast<double>(maximumSide) / std::max(stored.width(), stored.height());
    reader.setScaledSize(QSize(std::max(1, static_cast<int>(std::lround(stored.width() * scale))),
                               std::max(1, static_cast<int>(std::lround(stored.height() * scale)))));
  }
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  if (image.width() > maximumSide || image.height() > maximumSide)
    image = image.scaled(maximumSide, maximumSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  // A fresh image over the same pixels carries none of the source's text, colour space or
  // resolution, so the PNG holds only the pixels.
  const QImage source = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  QImage clean(source.width(), source.height(), source.format());
  for (int y = 0; y < source.height(); ++y) {
    std::copy_n(source.constScanLine(y), source.bytesPerLine(), clean.scanLine(y));
  }
  QByteArray encoded;
  QBuffer out(&encoded);
  out.open(QIODevice::WriteOnly);
  QImageWriter writer(&out, "png");
  if (!writer.write(clean)) return std::nullopt;
  return std::string(encoded.constData(), static_cast<std::size_t>(encoded.size()));
}

}  // namespace velmora::mac
