// The profile photo's binding to one account, server and session, and the chosen image made into
// the PNG the service takes, through Qt's real readers: images written by Qt, and crafted headers
// whose stated size must be refused before a pixel is decoded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include "account_client/account_client.hpp"
#include "account_client/account_profile_photo.hpp"
#include "account_client/profile_photo_image_processor.hpp"
#include "digest/sha256.hpp"
#include "platform/image_decoding/qt_image_decoding.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// Calling value() on a refused identity throws, so this helper is for inputs that must be
// accepted; refusals are checked on make() itself.
AccountProfilePhotoIdentity identity(const std::string& server, const std::string& user, const std::string& generation) {
  return AccountProfilePhotoIdentity::make(server, user, generation).value();
}

TEST(AccountProfilePhotoIdentity, BindsServerUserAndSession) {
  EXPECT_FALSE(AccountProfilePhotoIdentity::make("ftp://accounts.example", "u1", "g"));
  EXPECT_FALSE(AccountProfilePhotoIdentity::make("https://accounts.example", " \n\t", "g"));
  // The trailing slash and the white space around the user ID must vanish, or one account could
  // end up with two identities.
  const auto a = identity("https://accounts.example/", "  u1\n", "g1");
  EXPECT_EQ(a.userID(), "u1");
  // The expected origin comes from the client's own normaliser, so the two must agree on how an
  // origin is spelled.
  EXPECT_EQ(a.serverOrigin(), AccountClient::normalizedBaseURL("https://accounts.example/")->absoluteString);

  // The digest has the form a revision needs, 64 lowercase hexadecimal digits, and the bad
  // revisions below are derived from it.
  const std::string revision = digest::sha256_hex("photo");
  const auto key = [&](const AccountProfilePhotoIdentity& id, const std::string& r) {
    return AccountProfilePhotoCacheKey::make(id, r).value();
  };
  // Same server and user as the first identity, written without the slash; the generation is the
  // one real difference, and it alone must separate the identities and their cache keys.
  const auto rotated = identity("https://accounts.example", "u1", "g2");
  EXPECT_NE(a, rotated);
  EXPECT_NE(key(a, revision), key(rotated, revision));
  using AccountProfilePhotoPresentationContinuityPolicy::permitsRekey;
  // A rekey may carry the shown photo over to a new session as long as server, user and revision
  // stay the same. The three refusals below change the revision, the user and the server in turn.
  EXPECT_TRUE(permitsRekey(key(a, revision), key(rotated, revision)));
  EXPECT_FALSE(permitsRekey(key(a, revision), key(rotated, digest::sha256_hex("other"))));
  EXPECT_FALSE(permitsRekey(key(a, revision), key(identity("https://accounts.example", "u2", "g1"), revision)));
  EXPECT_FALSE(permitsRekey(key(a, revision), key(identity("https://other.example", "u1", "g1"), revision)));

  std::string upper = revision;
  const auto letter = upper.find_first_of("abcdef");
  // Raises one hexadecimal letter to upper case, which leaves the digest's value alone and breaks
  // just its spelling.
  upper[letter] = static_cast<char>(upper[letter] - 'a' + 'A');
  // After the absent, empty and upper-case revisions come 64 characters ending in a
  // non-hexadecimal "g", then 63 digits, then 65, then 64 characters with a leading space, which
  // shows that a revision is not trimmed into shape.
  for (const std::optional<std::string>& bad : std::vector<std::optional<std::string>>{
           std::nullopt, "", upper, revision.substr(1) + "g", revision.substr(1), revision + "0", " " + revision.substr(1)}) {
    EXPECT_FALSE(AccountProfilePhotoCacheKey::make(a, bad)) << bad.value_or("(none)");
  }
}

TEST(AccountProfilePresentationPolicy, BodyAndRefresh) {
  using enum AccountProfileBodyPresentation;
  using namespace AccountProfilePresentationPolicy;
  // A true first argument gives details even while the second is true; with the first false, the
  // second chooses between loading and failure.
  EXPECT_EQ(bodyPresentation(true, true), details);
  EXPECT_EQ(bodyPresentation(false, true), loading);
  EXPECT_EQ(bodyPresentation(false, false), failure);
  EXPECT_TRUE(canRefresh(true, false));
  EXPECT_FALSE(canRefresh(true, true));
  EXPECT_FALSE(canRefresh(false, false));
}

std::string encode(const QImage& image, const char* format, const QString& comment = {}) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  // The text has to be set before write(), which produces the whole file in one go.
  if (!comment.isEmpty()) writer.setText("Comment", comment);
  EXPECT_TRUE(writer.write(image));
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// The channels wrap at 256 and vary across the picture, so the encoders get real content instead
// of one flat colour.
QImage gradient(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x % 256, y % 256, (x + y) % 256));
  return image;
}

// The CRC that PNG puts after a chunk, computed bit by bit. Bytes are read as unsigned char
// because a sign-extended value above 0x7F would disturb the upper bits of the register.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const unsigned char byte : bytes) {
    crc ^= byte;
    // Subtracting the low bit from unsigned zero gives a mask of all ones or all zeros, so the
    // polynomial is mixed in just when the bit shifted out was 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores its integers with the highest byte first: 20,001 is 0x4E21 and becomes 00 00 4E 21.
std::string bigEndian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// The length counts the data alone, while the CRC covers type and data. An empty IEND chunk is
// therefore 12 bytes long with a length of 0.
std::string chunk(const std::string& type, const std::string& data) {
  return bigEndian(static_cast<std::uint32_t>(data.size())) + type + data + bigEndian(crc32(type + data));
}

// A PNG whose header states these dimensions and whose pixels are a few bytes: a reader that
// trusted the header would allocate width × height × 4 bytes before finding out.
std::string craftedPNG(std::uint32_t width, std::uint32_t height) {
  // The explicit length of 5 keeps the zero bytes, at which a plain C string would end; with the
  // two sizes the header data reaches its 13 bytes.
  const std::string ihdr = bigEndian(width) + bigEndian(height) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
         chunk("IEND", "");
}

TEST(ProfilePhotoImageProcessor, RefusesWhatIsNoUsableImageBeforeDecodingIt) {
  TempDir dir;
  const QtImageDecoding decoding;
  using enum ProfilePhotoImageProcessorError;
  const fs::path large = dir.path() / "large.png";
  writeFile(large, "");
  // Extends the file to one byte over the limit without writing that much data.
  ASSERT_EQ(::truncate(large.c_str(), ProfilePhotoImageProcessor::maximumInputBytes + 1), 0);
  // A plain blocking open of a FIFO without a writer would wait forever, so a processor that
  // failed to rule it out first would hang this test.
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The sides of 6,000 are well below 20,001, yet their product of 36 million pixels is refused,
  // so side length and pixel count are bounded separately. The 16 by 16 header passes the size
  // checks and fails for lack of pixels.
  const std::vector<std::tuple<const char*, std::string, ProfilePhotoImageProcessorError>> cases{
      {"missing", "", invalidFile},
      {"empty", "", invalidFile},
      {"text", "not an image\n", unsupportedImage},
      {"wide", craftedPNG(20'001, 10), imageTooLarge},
      {"tall", craftedPNG(10, 20'001), imageTooLarge},
      {"many pixels", craftedPNG(6'000, 6'000), imageTooLarge},
      {"zero width", craftedPNG(0, 10), unsupportedImage},
      {"header only, no pixels", craftedPNG(16, 16), unsupportedImage},
  };
  for (const auto& [name, bytes, expected] : cases) {
    const fs::path file = dir.path() / name;
    // The "missing" case keeps its path but gets no file, unlike "empty", which exists with zero
    // bytes; both count as an invalid file.
    if (std::string(name) != "missing") writeFile(file, bytes);
    const auto result = ProfilePhotoImageProcessor::normalizedPNG(file, decoding);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), ProfilePhotoImageProcessorFailure(expected)) << name;
  }
  // Too many bytes in the file is a different error from too many pixels in the image.
  EXPECT_EQ(ProfilePhotoImageProcessor::normalizedPNG(large, decoding).error(), ProfilePhotoImageProcessorFailure(inputTooLarge));
  EXPECT_EQ(ProfilePhotoImageProcessor::normalizedPNG(fifo, decoding).error(), ProfilePhotoImageProcessorFailure(invalidFile));
  EXPECT_EQ(ProfilePhotoImageProcessor::normalizedPNG(dir.path(), decoding).error(), ProfilePhotoImageProcessorFailure(invalidFile));
  EXPECT_EQ(description(outputTooLarge), "The selected image could not be reduced to the supported profile-photo size.");
}

TEST(ProfilePhotoImageProcessor, ReducesToAPlainPNGOfAtMost1024Pixels) {
  TempDir dir;
  const QtImageDecoding decoding;
  struct Case {
    const char* name;
    std::string bytes;
    QSize expected;
  };
  // The longer side comes down to 1,024 and the other follows in proportion: 2,048 by 1,024 is
  // halved, and 300 × 1,024 / 3,000 = 102.4 gives 102. The 10 by 20 image already fits and keeps
  // its size.
  const std::vector<Case> cases{
      {"wide JPEG", encode(gradient(2'048, 1'024), "jpeg"), QSize(1'024, 512)},
      {"tall PNG with a comment", encode(gradient(300, 3'000), "png", "secret camera owner"), QSize(102, 1'024)},
      {"small PNG is not enlarged", encode(gradient(10, 20), "png"), QSize(10, 20)},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / c.name;
    writeFile(file, c.bytes);
    const auto png = ProfilePhotoImageProcessor::normalizedPNG(file, decoding);
    ASSERT_TRUE(png) << c.name;
    EXPECT_TRUE(png->starts_with(std::string("\x89PNG\r\n\x1a\n", 8))) << c.name;
    EXPECT_EQ(png->find("tEXt"), std::string::npos) << c.name;
    // Looking for the words themselves also catches a comment that was copied uncompressed into
    // some other kind of chunk.
    EXPECT_EQ(png->find("secret"), std::string::npos) << c.name;
    EXPECT_EQ(png->find("iCCP"), std::string::npos) << c.name;
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(QByteArray(png->data(), static_cast<qsizetype>(png->size())), "png")) << c.name;
    EXPECT_EQ(decoded.size(), c.expected) << c.name;
    // The decoder's own reading of the dimensions must agree with what Qt decoded.
    EXPECT_EQ(decoding.decodedDimensions(*png), (ImageDimensions{c.expected.width(), c.expected.height()})) << c.name;
  }
  // Qt keeps this limit once for the whole process, so the value read here shows that the
  // decoder's limit is in force.
  EXPECT_EQ(QImageReader::allocationLimit(), QtImageDecoding::allocationLimitMegabytes);

  std::stop_source stop;
  // The stop is requested before the call, on a file that the loop above converted successfully,
  // so the token alone explains the failure. Cancellation is reported as its own kind of failure,
  // not as an image error.
  stop.request_stop();
  EXPECT_EQ(ProfilePhotoImageProcessor::normalizedPNG(dir.path() / "wide JPEG", decoding, stop.get_token()).error(),
            ProfilePhotoImageProcessorFailure(ProfilePhotoImageProcessingCancelled{}));
}

}  // namespace
}  // namespace velmora::mac
