#pragma once
// Image decoding, SVG rendering and PNG encoding through the system's libraries, each loaded on
// first use: GraphicsMagick's core library for the raster formats (the coder always named by the
// caller, never guessed from the content), librsvg with cairo for SVG (from memory, so the
// document can reach no other file) and libpng's simplified writer. Every image comes out as
// 8-bit RGBA with straight alpha, row-major. Failures carry the library's own reason.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"

namespace velmora::platform {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

enum class RasterCoder { png, jpeg, gif, bmp, ico, tiff, webp };

struct ImageSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// The size of the frame `decode_raster_image` would return (the largest entry of an icon, else
// the first frame), read without decoding pixels.
Result<ImageSize> ping_raster_image(std::string_view bytes, RasterCoder coder);
Result<RgbaImage> decode_raster_image(std::string_view bytes, RasterCoder coder);

class SvgDocument {
 public:
  // Parses the document with default options and no base file.
  static Result<SvgDocument> parse(std::string_view bytes);
  SvgDocument(SvgDocument&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  SvgDocument& operator=(SvgDocument&&) = delete;
  ~SvgDocument();

  // The intrinsic size in whole pixels (each side rounded up, at least 1), from width and height,
  // else from the viewBox; an error when the document has neither.
  Result<ImageSize> pixel_size() const;
  // Renders at that size with the identity transform. "size" errors say the canvas could not be
  // made; "output" errors that the pixels came back short.
  struct RenderError {
    bool size = false;
    std::string text;
  };
  std::expected<RgbaImage, RenderError> render(const ImageSize& size) const;

 private:
  explicit SvgDocument(void* handle) : handle_(handle) {}
  Result<std::pair<double, double>> intrinsic_size() const;
  void* handle_;
};

Result<std::string> encode_png(const RgbaImage& image);

}  // namespace velmora::platform
