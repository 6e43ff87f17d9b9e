#pragma once
// ImageDecoding over QImageReader and QImageWriter. Every decode runs under Qt's allocation limit
// (set once for the process, 256 MiB: the largest image the account code admits, 32,000,000 pixels
// of 4 bytes, fits), so a header that lies about its size cannot make a reader allocate more.

#include "platform/image_decoding.hpp"

namespace velmora::mac {

class QtImageDecoding final : public ImageDecoding {
 public:
  static constexpr int allocationLimitMegabytes = 256;
  QtImageDecoding();
  std::optional<ImageDimensions> headerDimensions(std::string_view bytes) const override;
  std::optional<ImageDimensions> decodedDimensions(std::string_view bytes) const override;
  std::optional<std::string> thumbnailPNG(std::string_view bytes, int maximumSide) const override;
};

}  // namespace velmora::mac
