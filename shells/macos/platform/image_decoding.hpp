#pragma once
// Image bytes as the app reads them: the dimensions a format's header states (nothing decoded), a
// full decode, and a reduced PNG. The desktop's implementation is Qt's image readers
// (platform/image_decoding); the account code takes this interface so that it checks a header's
// bounds before any pixel is decoded. Implementations are safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::mac {

struct ImageDimensions {
  long long width = 0;
  long long height = 0;
  bool operator==(const ImageDimensions&) const = default;
};

class ImageDecoding {
 public:
  virtual ~ImageDecoding() = default;
  // Whether a reader knows the format, and the size its header states (either may be 0 when the
  // header does not say); none for bytes no reader knows.
  virtual std::optional<ImageDimensions> headerDimensions(std::string_view bytes) const = 0;
  // The decoded image's size, with the orientation the file records applied; none when it does
  // not decode.
  virtual std::optional<ImageDimensions> decodedDimensions(std::string_view bytes) const = 0;
  // Decoded with its orientation applied, reduced so its longer side is at most `maximumSide`
  // (never enlarged), written as PNG without text, colour profile or other metadata; none when it
  // does not decode or encode.
  virtual std::optional<std::string> thumbnailPNG(std::string_view bytes, int maximumSide) const = 0;
};

// Where no image readers exist: nothing decodes.
class UnavailableImageDecoding final : public ImageDecoding {
 public:
  std::optional<ImageDimensions> headerDimensions(std::string_view) const override { return std::nullopt; }
  std::optional<ImageDimensions> decodedDimensions(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> thumbnailPNG(std::string_view, int) const override { return std::nullopt; }
};

}  // namespace velmora::mac
