// The bounded image decoding behind the profile photo and the support previews, on images made here:
// a large JPEG with an orientation tag, PNG headers beyond the pixel and side bounds (nothing is
// decoded for them), a truncated file, text the source carries, and the file checks before any
// read.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include "account_client/profile_photo_image_processor.hpp"
#include "account_profile/support_attachment_preview.hpp"
#include "platform/image_decoding/qt_image_decoding.hpp"
#include "profile/support_attachment_platform.hpp"
#include "qt_application.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using E = ProfilePhotoImageProcessorError;

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string bigEndian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

std::string chunk(std::string_view type, std::string_view data) {
  const std::string body = std::string(type) + std::string(data);
  return bigEndian(static_cast<std::uint32_t>(data.size())) + body + bigEndian(crc32(body));
}

// A PNG whose header claims `width` by `height` and whose image data is one empty block: the
// bounds decide from the header alone; a decode would fail.
std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
  const std::string header = bigEndian(width) + bigEndian(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
         chunk("IEND", "");
}

// A JPEG of the image with an EXIF orientation tag (6: the stored image is turned a quarter to
// the left) and a comment the output must not keep.
std::string jpegWithOrientation(const QImage& image, std::uint16_t orientation) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImage tagged = image;
  tagged.setText("Description", "private-location-note");
  QImageWriter writer(&buffer, "jpeg");
  EXPECT_TRUE(writer.write(tagged));
  std::string jpeg(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  std::string tiff = std::string("MM\x00\x2A\x00\x00\x00\x08", 8) + std::string("\x00\x01", 2) +
                     std::string("\x01\x12\x00\x03\x00\x00\x00\x01", 8) +
                     std::string{static_cast<char>(orientation >> 8), static_cast<char>(orientation), 0, 0} +
                     std::string("\x00\x00\x00\x00", 4);
  const std::string payload = std::string("Exif\x00\x00", 6) + tiff;
  const auto length = static_cast<std::uint16_t>(payload.size() + 2);
  const std::string app1 = std::string("\xFF\xE1", 2) + std::string{static_cast<char>(length >> 8), static_cast<char>(length)} + payload;
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

QImage decoded(const std::string& png) {
  QImage image;
  image.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()), "PNG");
  return image;
}

class ProfileImages : public ::testing::Test {
 protected:
  void SetUp() override { testing::application(); }
  fs::path write(const std::string& name, const std::string& bytes) {
    const auto path = dir.path() / name;
    testing::writeFile(path, bytes);
    return path;
  }
  // The error of a failed normalisation, or none.
  std::optional<E> error(const fs::path& path, std::stop_token stop = {}) {
    const auto result = ProfilePhotoImageProcessor::normalizedPNG(path, decoding, stop);
    if (result) return std::nullopt;
    if (const auto* failure = std::get_if<E>(&result.error())) return *failure;
    return std::nullopt;  // cancelled
  }
  testing::TempDir dir;
  QtImageDecoding decoding;
};

TEST_F(ProfileImages, APhotoComesOutUprightBoundedAndWithoutItsMetadata) {
  QImage photo(4000, 3000, QImage::Format_RGB32);
  photo.fill(Qt::white);
  // A red band along the top of the stored image: after the quarter turn it is on the right.
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 4000; ++x) photo.setPixel(x, y, qRgb(220, 0, 0));
  const auto path = write("photo.jpg", jpegWithOrientation(photo, 6));
  const auto png = ProfilePhotoImageProcessor::normalizedPNG(path, decoding);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const QImage out = decoded(*png);
  EXPECT_EQ(out.size(), QSize(768, 1024));
  EXPECT_GT(qRed(out.pixel(760, 512)), 180);
  EXPECT_LT(qRed(out.pixel(10, 512)) - qBlue(out.pixel(10, 512)), 30);
  for (const char* marker : {"tEXt", "zTXt", "iTXt", "eXIf", "private-location-note"})
    EXPECT_EQ(png->find(marker), std::string::npos) << marker;
}

TEST_F(ProfileImages, BoundsAreCheckedFromTheHeaderBeforeAnyDecode) {
  struct Case {
    std::uint32_t width, height;
    E error;
  };
  // 20,000 by 1,600 is exactly 32,000,000 pixels: within the bounds, so it reaches the decode,
  // which this header-only file fails.
  const std::vector<Case> cases{{20'000, 1'600, E::unsupportedImage},
                                {20'001, 10, E::imageTooLarge},
                                {10, 20'001, E::imageTooLarge},
                                {8'000, 4'001, E::imageTooLarge},
                                {0xFFFFFFF0u, 0xFFFFFFF0u, E::imageTooLarge}};
  for (const auto& c : cases) {
    const auto path = write("header.png", pngHeaderOnly(c.width, c.height));
    const auto failure = error(path);
    ASSERT_TRUE(failure.has_value()) << c.width << "x" << c.height;
    // A header beyond what the format allows may be refused by the reader itself; never decoded.
    if (c.width > 1'000'000) EXPECT_NE(*failure, E::invalidFile);
    else EXPECT_EQ(*failure, c.error) << c.width << "x" << c.height;
  }
}

TEST_F(ProfileImages, FileChecksComeFirstAndOddFilesFailWithTheirSentence) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImage(300, 300, QImage::Format_RGB32).save(&buffer, "PNG");
  const auto truncated = write("cut.png", std::string(bytes.constData(), 60));
  const auto empty = write("empty.png", "");
  const auto text = write("notes.png", "not an image at all");
  fs::create_directory(dir.path() / "folder.png");
  const auto huge = dir.path() / "huge.png";
  testing::writeFile(huge, "");
  fs::resize_file(huge, ProfilePhotoImageProcessor::maximumInputBytes + 1);
  const auto exact = dir.path() / "exact.png";
  testing::writeFile(exact, "");
  fs::resize_file(exact, ProfilePhotoImageProcessor::maximumInputBytes);
  const std::vector<std::pair<fs::path, E>> cases{{truncated, E::unsupportedImage},  {empty, E::invalidFile},
                                                  {text, E::unsupportedImage},       {dir.path() / "folder.png", E::invalidFile},
                                                  {dir.path() / "gone.png", E::invalidFile}, {huge, E::inputTooLarge},
                                                  {exact, E::unsupportedImage}};
  for (const auto& [path, expected] : cases) EXPECT_EQ(error(path), expected) << path;
  std::stop_source stop;
  stop.request_stop();
  const auto cancelled = ProfilePhotoImageProcessor::normalizedPNG(truncated, decoding, stop.get_token());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(std::holds_alternative<ProfilePhotoImageProcessingCancelled>(cancelled.error()));
}

TEST_F(ProfileImages, PreviewsAreAtMost144PixelsAndNeverEnlarged) {
  const std::vector<std::pair<QSize, QSize>> cases{
      {{4000, 3000}, {144, 108}}, {{100, 50}, {100, 50}}, {{1, 5000}, {1, 144}}};
  for (const auto& [in, expected] : cases) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImage picture(in, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    picture.save(&buffer, "PNG");
    const auto preview =
        SupportAttachmentPreview::previewPNG(std::string_view(bytes.constData(), bytes.size()), decoding);
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(decoded(*preview).size(), expected);
  }
  EXPECT_FALSE(SupportAttachmentPreview::previewPNG(pngHeaderOnly(20'001, 10), decoding).has_value());
  EXPECT_FALSE(SupportAttachmentPreview::previewPNG("plain text", decoding).has_value());
  const auto platform = supportAttachmentPlatform();
  EXPECT_EQ(platform.mimeType("clip.mov"), "video/quicktime");
  EXPECT_EQ(platform.mimeType("photo.JPG"), "image/jpeg");
  EXPECT_EQ(platform.mimeType("data.qqqzz"), std::nullopt);
}

}  // namespace
}  // namespace velmora::mac
