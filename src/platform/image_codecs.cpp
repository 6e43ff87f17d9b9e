/*
 * Reads raster images through GraphicsMagick, parses and renders SVG through librsvg and cairo,
 * and writes PNG through libpng, all reached by function pointers resolved at run time. Each
 * library's table is filled on first use in a function-local static, which keeps a failed load as
 * well as a good one. Raster calls go from the table through a MagickRead that owns the C objects;
 * an SvgDocument holds its librsvg handle from parse until destruction. Both paths produce
 * unpremultiplied RGBA, four bytes a pixel with no row padding, the layout encode_png takes.
 */
#include "platform/image_codecs.hpp"

#include <png.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <magick/api.h>

#include "platform/shared_library.hpp"

namespace velmora::platform {
namespace {

VelmoraError codec_error(std::string text) { return VelmoraError::message(std::move(text)); }

// GraphicsMagick's core C library: only its types come from its headers.
struct GraphicsMagick {
  // decltype does not evaluate its operand, so the header's signature is used without a link-time
  // reference to the library.
  decltype(&::InitializeMagick) initialize;
  decltype(&::CloneImageInfo) clone_image_info;
  decltype(&::DestroyImageInfo) destroy_image_info;
  decltype(&::GetExceptionInfo) get_exception_info;
  decltype(&::DestroyExceptionInfo) destroy_exception_info;
  decltype(&::PingBlob) ping_blob;
  decltype(&::BlobToImage) blob_to_image;
  decltype(&::DestroyImageList) destroy_image_list;
  decltype(&::DispatchImage) dispatch_image;
};

Result<GraphicsMagick> load_graphicsmagick() {
  // Fields of Image, ImageInfo and ExceptionInfo are accessed directly, so this library must have
  // the same struct layout as the headers compiled against.
  const auto library = TRY(SharedLibrary::open("libGraphicsMagick-Q16.so.3"));
  GraphicsMagick api{};
  TRY(library.resolve(api.initialize, "InitializeMagick"));
  TRY(library.resolve(api.clone_image_info, "CloneImageInfo"));
  TRY(library.resolve(api.destroy_image_info, "DestroyImageInfo"));
  TRY(library.resolve(api.get_exception_info, "GetExceptionInfo"));
  TRY(library.resolve(api.destroy_exception_info, "DestroyExceptionInfo"));
  TRY(library.resolve(api.ping_blob, "PingBlob"));
  TRY(library.resolve(api.blob_to_image, "BlobToImage"));
  TRY(library.resolve(api.destroy_image_list, "DestroyImageList"));
  TRY(library.resolve(api.dispatch_image, "DispatchImage"));
  // InitializeMagick has to come before the other calls. Running it in the loader ties it to the
  // one-time initialisation in graphicsmagick().
  api.initialize(nullptr);
  return api;
}

// The static is initialised once even when threads race here. A failed load is kept, so later
// calls return the same error without trying again.
Result<const GraphicsMagick*> graphicsmagick() {
  static const Result<GraphicsMagick> loaded = load_graphicsmagick();
  if (!loaded) return loaded.error();
  return &*loaded;
}

// These are GraphicsMagick's format names; note "ICON" for ico. The last return serves only values
// outside the enum.
std::string_view coder_name(RasterCoder coder) {
  switch (coder) {
    case RasterCoder::png: return "PNG";
    case RasterCoder::jpeg: return "JPEG";
    case RasterCoder::gif: return "GIF";
    case RasterCoder::bmp: return "BMP";
    case RasterCoder::ico: return "ICON";
    case RasterCoder::tiff: return "TIFF";
    case RasterCoder::webp: return "WEBP";
  }
  return "PNG";
}

// One read through GraphicsMagick: the image info names the coder explicitly ("PNG:logo").
class MagickRead {
 public:
  // A constructor cannot return an error, so a null info_ is left for read() to report.
  MagickRead(const GraphicsMagick& api, RasterCoder coder) : api_(api), info_(api.clone_image_info(nullptr)) {
    // Runs even when info_ is null, because the destructor releases the exception in every case.
    api_.get_exception_info(&exception_);
    if (info_ != nullptr) {
      const std::string name = fmt::format("{}:logo", coder_name(coder));
      // `filename` is a fixed array inside the struct; snprintf cuts a long name and still
      // terminates it.
      std::snprintf(info_->filename, sizeof(info_->filename), "%s", name.c_str());
      if (coder == RasterCoder::gif || coder == RasterCoder::webp || coder == RasterCoder::tiff) {
        // Reads one image starting at the first, so the later frames or pages of these formats are
        // not decoded. Icons are left out because read() compares all their entries.
        info_->subimage = 0;
        info_->subrange = 1;
      }
    }
  }
  // A copy would free the same image list and info twice.
  MagickRead(const MagickRead&) = delete;
  MagickRead& operator=(const MagickRead&) = delete;
  ~MagickRead() {
    if (images_ != nullptr) api_.destroy_image_list(images_);
    if (info_ != nullptr) api_.destroy_image_info(info_);
    api_.destroy_exception_info(&exception_);
  }

  // The returned image belongs to this object and is valid only while it lives. Call this once per
  // object: a second call would replace images_ without freeing the first list.
  Result<const Image*> read(std::string_view bytes, bool ping) {
    if (info_ == nullptr) return codec_error("the image reader could not be created");
    // Ping reads the attributes without the pixels; both functions share a signature, so one call
    // serves for either.
    images_ = (ping ? api_.ping_blob : api_.blob_to_image)(info_, bytes.data(), bytes.size(), &exception_);
    if (images_ == nullptr) return codec_error(reason());
    // An icon holds several entries: the largest is the logo.
    const Image* chosen = images_;
    for (const Image* entry = images_->next; entry != nullptr; entry = entry->next) {
      // Entries of 16x16, 48x48 and 32x32 compare as 256, 2304 and 1024, so the second is chosen;
      // among equal areas the first stays. The cast keeps the product 64 bits wide.
      if (static_cast<std::uint64_t>(entry->columns) * entry->rows >
          static_cast<std::uint64_t>(chosen->columns) * chosen->rows) {
        chosen = entry;
      }
    }
    return chosen;
  }
  // Returns a copy, so the text outlives the exception that the destructor releases. A null reason
  // gets a fixed text, and a description, if there is one, follows in parentheses.
  std::string reason() const {
    const std::string reason = exception_.reason != nullptr ? exception_.reason : "the image could not be read";
    if (exception_.description == nullptr || *exception_.description == '\0') return reason;
    return fmt::format("{} ({})", reason, exception_.description);
  }
  ExceptionInfo* exception() { return &exception_; }

 private:
  const GraphicsMagick& api_;
  ImageInfo* info_;
  ExceptionInfo exception_{};
  Image* images_ = nullptr;
};

// librsvg, cairo and GLib through their C ABI; only the few calls used here.
struct RsvgLength {
  // This and the next two structs cross the C ABI, so field order and types must match the
  // library's own definitions.
  double length;
  int unit;
};
struct RsvgRectangle {
  double x, y, width, height;
};
struct GErrorRecord {
  std::uint32_t domain;
  int code;
  char* message;
};
struct Svg {
  // Library objects are passed as void* because no headers of these libraries are included; the
  // compiler therefore cannot catch a wrong handle or signature.
  void* (*new_from_data)(const std::uint8_t*, std::size_t, GErrorRecord**);
  int (*intrinsic_size_in_pixels)(void*, double*, double*);
  void (*intrinsic_dimensions)(void*, int*, RsvgLength*, int*, RsvgLength*, int*, RsvgRectangle*);
  int (*render_document)(void*, void*, const RsvgRectangle*, GErrorRecord**);
  void (*object_unref)(void*);
  void (*error_free)(GErrorRecord*);
  void* (*image_surface_create)(int, int, int);
  int (*surface_status)(void*);
  void* (*create)(void*);
  void (*destroy)(void*);
  void (*surface_flush)(void*);
  unsigned char* (*image_surface_get_data)(void*);
  int (*image_surface_get_stride)(void*);
  void (*surface_destroy)(void*);
};

Result<Svg> load_svg() {
  const auto rsvg = TRY(SharedLibrary::open("librsvg-2.so.2"));
  const auto cairo = TRY(SharedLibrary::open("libcairo.so.2"));
  const auto gobject = TRY(SharedLibrary::open("libgobject-2.0.so.0"));
  const auto glib = TRY(SharedLibrary::open("libglib-2.0.so.0"));
  // The table is returned only after every symbol has resolved, so callers need not test single
  // pointers.
  Svg api{};
  TRY(rsvg.resolve(api.new_from_data, "rsvg_handle_new_from_data"));
  TRY(rsvg.resolve(api.intrinsic_size_in_pixels, "rsvg_handle_get_intrinsic_size_in_pixels"));
  TRY(rsvg.resolve(api.intrinsic_dimensions, "rsvg_handle_get_intrinsic_dimensions"));
  TRY(rsvg.resolve(api.render_document, "rsvg_handle_render_document"));
  TRY(gobject.resolve(api.object_unref, "g_object_unref"));
  TRY(glib.resolve(api.error_free, "g_error_free"));
  TRY(cairo.resolve(api.image_surface_create, "cairo_image_surface_create"));
  TRY(cairo.resolve(api.surface_status, "cairo_surface_status"));
  TRY(cairo.resolve(api.create, "cairo_create"));
  TRY(cairo.resolve(api.destroy, "cairo_destroy"));
  TRY(cairo.resolve(api.surface_flush, "cairo_surface_flush"));
  TRY(cairo.resolve(api.image_surface_get_data, "cairo_image_surface_get_data"));
  TRY(cairo.resolve(api.image_surface_get_stride, "cairo_image_surface_get_stride"));
  TRY(cairo.resolve(api.surface_destroy, "cairo_surface_destroy"));
  return api;
}

Result<const Svg*> svg_library() {
  static const Result<Svg> loaded = load_svg();
  if (!loaded) return loaded.error();
  return &*loaded;
}

// Takes ownership of `error`: the message is copied before the record is freed, and callers must
// not touch the record afterwards.
std::string take_message(const Svg& api, GErrorRecord* error, std::string_view fallback) {
  if (error == nullptr) return std::string(fallback);
  std::string text = error->message != nullptr ? error->message : std::string(fallback);
  api.error_free(error);
  return text;
}

// The value of CAIRO_FORMAT_ARGB32 in cairo's format enum.
constexpr int kCairoArgb32 = 0;
constexpr std::uint64_t kLargestSide = 32767;  // cairo's image surface limit

struct LibPng {
  decltype(&::png_image_write_to_memory) write_to_memory;
  decltype(&::png_image_free) free;
};

Result<LibPng> load_libpng() {
  const auto library = TRY(SharedLibrary::open("libpng16.so.16"));
  LibPng api{};
  TRY(library.resolve(api.write_to_memory, "png_image_write_to_memory"));
  TRY(library.resolve(api.free, "png_image_free"));
  return api;
}

}  // namespace

// Gets the size without decoding pixels; for an icon it is the size of the largest entry, the same
// one decode_raster_image picks.
Result<ImageSize> ping_raster_image(std::string_view bytes, RasterCoder coder) {
  const GraphicsMagick* api = TRY(graphicsmagick());
  MagickRead read(*api, coder);
  const Image* image = TRY(read.read(bytes, true));
  return ImageSize{image->columns, image->rows};
}

Result<RgbaImage> decode_raster_image(std::string_view bytes, RasterCoder coder) {
  const GraphicsMagick* api = TRY(graphicsmagick());
  MagickRead read(*api, coder);
  const Image* image = TRY(read.read(bytes, false));
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(image->columns);
  out.height = static_cast<std::uint32_t>(image->rows);
  // Widening to size_t before multiplying keeps the product from wrapping at 32 bits.
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  // "RGBA" with CharPixel writes four bytes a pixel, one for each channel, straight into the
  // buffer sized above.
  if (api->dispatch_image(image, 0, 0, image->columns, image->rows, "RGBA", CharPixel, out.pixels.data(),
                          read.exception()) == MagickFail) {
    return codec_error(read.reason());
  }
  // Without a matte channel GraphicsMagick leaves the opacity undefined: such an image is opaque.
  if (image->matte == MagickFalse) {
    // Alpha is every fourth byte from index 3: two pixels take 8 bytes, and bytes 3 and 7 are set.
    for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
  }
  return out;
}

Result<SvgDocument> SvgDocument::parse(std::string_view bytes) {
  const Svg* api = TRY(svg_library());
  GErrorRecord* error = nullptr;
  void* handle = api->new_from_data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &error);
  if (handle == nullptr) return codec_error(take_message(*api, error, "the document could not be parsed"));
  // An error set beside a usable handle does not fail the parse, but the record still has to be
  // freed.
  if (error != nullptr) api->error_free(error);
  // The document takes over the reference, and its destructor gives it back.
  return SvgDocument(handle);
}

SvgDocument::~SvgDocument() {
  if (handle_ == nullptr) return;
  if (const auto api = svg_library()) (*api)->object_unref(handle_);
}

Result<std::pair<double, double>> SvgDocument::intrinsic_size() const {
  const Svg* api = TRY(svg_library());
  double width = 0;
  double height = 0;
  // Zero means librsvg cannot express the size in pixels, as with percentage widths. The viewBox
  // then stands in: width "100%" with viewBox "0 0 24 24" gives 24 by 24.
  if (api->intrinsic_size_in_pixels(handle_, &width, &height) == 0) {
    int has_width = 0, has_height = 0, has_viewbox = 0;
    RsvgLength w{}, h{};
    RsvgRectangle viewbox{};
    api->intrinsic_dimensions(handle_, &has_width, &w, &has_height, &h, &has_viewbox, &viewbox);
    if (has_viewbox == 0) return codec_error("the document has neither a size nor a viewBox");
    width = viewbox.width;
    height = viewbox.height;
  }
  // The finite, non-negative and upper bounds keep the later conversion to an integer defined.
  // Zero is let through; pixel_size raises it to 1.
  if (!std::isfinite(width) || !std::isfinite(height) || width < 0 || height < 0 || width > 1e12 || height > 1e12) {
    return codec_error("the document size is invalid");
  }
  return std::pair(width, height);
}

Result<ImageSize> SvgDocument::pixel_size() const {
  const auto [width, height] = TRY(intrinsic_size());
  // Rounds up so that a fractional edge still gets a pixel: 24.2 becomes 25, and 0 becomes 1.
  const auto whole = [](double side) { return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(side))); };
  return ImageSize{whole(width), whole(height)};
}

// The flag in RenderError is true for failures before drawing starts and false once drawing or
// reading the pixels has failed. The cairo objects have no owner class here, so each exit after
// their creation must release them by hand.
std::expected<RgbaImage, SvgDocument::RenderError> SvgDocument::render(const ImageSize& size) const {
  const auto api_loaded = svg_library();
  if (!api_loaded) return std::unexpected(RenderError{true, api_loaded.error().text()});
  const Svg& api = **api_loaded;
  // Checked before the casts to int below, which larger values might not survive.
  if (size.width > kLargestSide || size.height > kLargestSide) return std::unexpected(RenderError{true, ""});
  void* surface = api.image_surface_create(kCairoArgb32, static_cast<int>(size.width), static_cast<int>(size.height));
  // cairo reports a failed creation through the status of a non-null surface, and that surface
  // must be destroyed as well.
  if (surface == nullptr || api.surface_status(surface) != 0) {
    if (surface != nullptr) api.surface_destroy(surface);
    return std::unexpected(RenderError{true, ""});
  }
  // The document at its own size: no scaling into the whole-pixel canvas.
  const auto intrinsic = intrinsic_size();
  if (!intrinsic) {
    api.surface_destroy(surface);
    return std::unexpected(RenderError{true, intrinsic.error().text()});
  }
  void* cairo = api.create(surface);
  // A document 24.2 wide on a 25-pixel canvas is drawn 24.2 wide, and the rest of the last column
  // stays transparent.
  const RsvgRectangle viewport{0, 0, intrinsic->first, intrinsic->second};
  GErrorRecord* error = nullptr;
  const int rendered = api.render_document(handle_, cairo, &viewport, &error);
  api.destroy(cairo);
  // cairo requires a flush before its pixel memory is read directly.
  api.surface_flush(surface);
  if (rendered == 0) {
    api.surface_destroy(surface);
    return std::unexpected(RenderError{false, take_message(api, error, "the document could not be rendered")});
  }
  if (error != nullptr) api.error_free(error);
  const unsigned char* data = api.image_surface_get_data(surface);
  const int stride = api.image_surface_get_stride(surface);
  // cairo may pad rows, so the stride can exceed four bytes times the width; a smaller one would
  // make the copy read past a row.
  if (data == nullptr || stride < static_cast<int>(size.width * 4)) {
    api.surface_destroy(surface);
    return std::unexpected(RenderError{false, ""});
  }
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(size.width);
  out.height = static_cast<std::uint32_t>(size.height);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  // Cairo's ARGB32 is premultiplied, one native-endian 32-bit word a pixel.
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint32_t word = 0;
      // Rows are addressed by stride, not width. Reading a whole native word lets the shifts below
      // work in either byte order.
      std::memcpy(&word, data + static_cast<std::size_t>(y) * stride + x * 4, 4);
      const std::uint32_t a = word >> 24;
      std::uint8_t* to = &out.pixels[(static_cast<std::size_t>(y) * out.width + x) * 4];
      const auto straight = [a](std::uint32_t c) {
        // Undoes the premultiplication with rounding: c = 64 at a = 128 gives (64 * 255 + 64) /
        // 128 = 128. Zero alpha avoids the division, and the cap holds a channel that exceeds its
        // alpha.
        return static_cast<std::uint8_t>(a == 0 ? 0 : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
      };
      to[0] = straight((word >> 16) & 0xff);
      to[1] = straight((word >> 8) & 0xff);
      to[2] = straight(word & 0xff);
      to[3] = static_cast<std::uint8_t>(a);
    }
  }
  // `data` points into the surface, so it is destroyed only after the copy.
  api.surface_destroy(surface);
  return out;
}

// `pixels` must hold width * height * 4 bytes, because libpng is not told the buffer's length.
Result<std::string> encode_png(const RgbaImage& image) {
  static const Result<LibPng> loaded = load_libpng();
  if (!loaded) return loaded.error();
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only works out the size needed. A row stride of 0 means rows without
  // padding.
  if (loaded->write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr) == 0) {
    const std::string message = png.message;
    loaded->free(&png);
    return codec_error(message);
  }
  std::string out(size, '\0');
  if (loaded->write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr) == 0) {
    const std::string message = png.message;
    loaded->free(&png);
    return codec_error(message);
  }
  // The second call sets `size` to the bytes written, so the string is trimmed to match.
  out.resize(size);
  return out;
}

}  // namespace velmora::platform
