/*
 * Turns one logo file into a corrected PNG, or reports that the source can be shown as it is.
 * normalize_logo checks the path first, picks the SVG or raster route from the extension, reads
 * the bytes, turns them into RGBA pixels, corrects those in memory and writes the result. Both
 * routes test the pixel count before the full image is rendered or decoded. Failures travel as
 * Result and Status values through TRY, so the first one ends the run, while an unsupported
 * extension or an untouched raster is an ordinary result. Between calls nothing is kept except the
 * files in the output directory.
 */
#include "logo_normalization/normalize.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "digest/sha256.hpp"
#include "error/io_error.hpp"
#include "json/fields.hpp"
#include "json/write.hpp"
#include "paths/display.hpp"
#include "platform/fs.hpp"
#include "platform/read_file.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::logo_normalization {
namespace {

namespace fs = std::filesystem;
using platform::RasterCoder;
using platform::RgbaImage;

VelmoraError logo_error(std::string text) { return VelmoraError::message(std::move(text)); }

VelmoraError io_error_of(const std::error_code& code) { return IoError::from_errno(code.value()); }

// Folds only A to Z by adding 32 ('A' 65 becomes 'a' 97), whatever the locale, so the bytes of
// multi-byte UTF-8 characters pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Compares whole path components, so `/p/logos2/a.png` is not taken to be inside `/p/logos` as a
// plain string prefix test would have it. Both paths must already be canonical, because links and
// `..` are not resolved here. ASCII case is ignored on both sides.
bool inside_logos_directory(const fs::path& directory, const fs::path& logo) {
  std::vector<std::string> dir_parts, logo_parts;
  for (const auto& part : directory) dir_parts.push_back(ascii_lower(part.native()));
  for (const auto& part : logo) logo_parts.push_back(ascii_lower(part.native()));
  if (dir_parts.empty() || logo_parts.size() < dir_parts.size()) return false;
  return std::equal(dir_parts.begin(), dir_parts.end(), logo_parts.begin());
}

enum class Route { svg, raster, unsupported };

// Writes coder only on the raster route; on the other two the caller's value stays as it was.
Route route_of(const fs::path& path, RasterCoder& coder) {
  const std::string extension = path.extension().native();
  // extension() keeps the leading dot, so fewer than two characters means there is nothing after
  // it: `logo` gives an empty extension and `logo.` gives a lone dot.
  if (extension.size() < 2 || !text::is_valid_utf8(extension)) return Route::unsupported;
  const std::string lower = ascii_lower(extension.substr(1));
  if (lower == "svg") return Route::svg;
  static const std::pair<std::string_view, RasterCoder> kExtensions[] = {
      {"png", RasterCoder::png},  {"jpg", RasterCoder::jpeg}, {"jpeg", RasterCoder::jpeg},
      {"gif", RasterCoder::gif},  {"bmp", RasterCoder::bmp},  {"ico", RasterCoder::ico},
      {"tif", RasterCoder::tiff}, {"tiff", RasterCoder::tiff}, {"webp", RasterCoder::webp}};
  for (const auto& [name, value] : kExtensions) {
    if (lower == name) {
      coder = value;
      return Route::raster;
    }
  }
  return Route::unsupported;
}

// The coder the content names; the extension's when the content is not recognised.
RasterCoder sniffed_coder(std::string_view bytes, RasterCoder by_extension) {
  const auto starts = [&](std::string_view magic) { return bytes.starts_with(magic); };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1a\n"sv)) return RasterCoder::png;
  if (starts("\xff\xd8\xff"sv)) return RasterCoder::jpeg;
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return RasterCoder::gif;
  if (starts("BM"sv)) return RasterCoder::bmp;
  // The sv literals carry their length, so the zero bytes in this signature and in the TIFF ones
  // are compared too. Read as a C string this one would be empty and match every file.
  if (starts("\0\0\1\0"sv)) return RasterCoder::ico;
  if (starts("II*\0"sv) || starts("MM\0*"sv)) return RasterCoder::tiff;
  // RIFF is a container that other formats such as WAV use as well, so the form name in bytes 8 to
  // 11 decides. The size test comes first because substr(8) throws on a view shorter than 8 bytes.
  if (bytes.size() >= 12 && starts("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) return RasterCoder::webp;
  return by_extension;
}

// The whole file through a no-follow descriptor, proven still the regular file that was checked.
Result<std::string> read_logo(const fs::path& path) {
  // O_NOFOLLOW guards only the last component; links in the earlier ones were resolved when the
  // caller made the path canonical.
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return logo_error(fmt::format("logo read error: {}", IoError::last().text()));
  struct stat metadata {};
  if (::fstat(file.get(), &metadata) != 0 || !S_ISREG(metadata.st_mode)) {
    return logo_error("logo path must be a regular non-symlink file");
  }
  // One byte more than the limit is requested, so a file that grew after the caller's size check
  // is noticed: 5242880 bytes pass and 5242881 are refused.
  auto bytes = platform::read_descriptor_bytes(file.get(), kMaxLogoBytes + 1);
  if (!bytes) return logo_error(fmt::format("logo read error: {}", bytes.error().text()));
  if (bytes->size() > kMaxLogoBytes) return logo_error(fmt::format("logo file exceeds {} bytes", kMaxLogoBytes));
  return std::move(*bytes);
}

// Divides instead of multiplying, so no product can overflow. A width of 5000 allows heights up to
// 16000000 / 5000 = 3200, and 3201 is refused. A zero width passes, which also avoids dividing by
// zero.
Status ensure_pixels(std::uint64_t width, std::uint64_t height) {
  if (width != 0 && height > kMaxLogoPixels / width) {
    return logo_error(fmt::format("logo dimensions exceed {} pixels", kMaxLogoPixels));
  }
  return ok();
}

// Looks at the local name at any depth, so a prefixed `<svg:text>` counts as well.
bool has_text_element(const xml_metadata::Node& root) {
  for (const auto node : root.descendants()) {
    if (node.kind() == xml_metadata::NodeKind::element && node.local_name() == "text") return true;
  }
  return false;
}

// The bytes are parsed twice: once as XML to look for text elements, then by the renderer, which
// supplies the size. The refusals run from encoding to pixel count, and rendering comes only after
// all of them.
Result<RgbaImage> render_svg(const std::string& bytes) {
  if (!text::is_valid_utf8(bytes)) {
    return logo_error("logo svg text encoding error: the file is not valid UTF-8");
  }
  const auto document = xml_metadata::parse_without_node_limit(bytes, kMaxLogoBytes);
  if (!document) return logo_error(fmt::format("logo svg parse error: {}", document.error().text()));
  if (has_text_element(document->root())) return logo_error("logo svg text elements are not supported");
  auto svg = platform::SvgDocument::parse(bytes);
  if (!svg) return logo_error(fmt::format("logo svg parse error: {}", svg.error().text()));
  const auto size = svg->pixel_size();
  if (!size) return logo_error("logo svg render size is invalid");
  // Must come before render(), because a tiny file can declare a huge canvas. The limit keeps the
  // RGBA buffer to 16000000 * 4 = 64000000 bytes.
  TRY(ensure_pixels(size->width, size->height));
  auto rendered = svg->render(*size);
  if (!rendered) {
    return logo_error(rendered.error().size ? "logo svg render size is invalid" : "logo svg render output is invalid");
  }
  // The corrections index the buffer by width and height without bounds checks, so a short one has
  // to stop here. A 100 by 50 image needs at least 20000 bytes. The cast makes the product a
  // size_t from the first factor on.
  if (rendered->pixels.size() < static_cast<std::size_t>(rendered->width) * rendered->height * 4) {
    return logo_error("logo svg render output is invalid");
  }
  return std::move(*rendered);
}

Result<RgbaImage> decode_raster(const std::string& bytes, RasterCoder by_extension) {
  const RasterCoder coder = sniffed_coder(bytes, by_extension);
  const auto size = platform::ping_raster_image(bytes, coder);
  if (!size) return logo_error(fmt::format("logo decode error: {}", size.error().text()));
  TRY(ensure_pixels(size->width, size->height));
  auto image = platform::decode_raster_image(bytes, coder);
  if (!image) return logo_error(fmt::format("logo decode error: {}", image.error().text()));
  // The size found by the ping and that of the decoded image come from separate calls, and the
  // later loops use the second, so it has to meet the limit too.
  TRY(ensure_pixels(image->width, image->height));
  return std::move(*image);
}

// Least significant byte first: 258 in 8 bytes becomes 02 01 and six zeros. From the ninth byte on
// zeros are appended, since shifting a 64-bit value by 64 or more is undefined.
void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(i < 8 ? (value >> (8 * i)) & 0xff : 0));
}

// Hashes the display path, 8 bytes of size, 16 bytes of modification time and a tag, then keeps
// the first 16 hex characters (64 bits). Order and widths are part of the result: changing either
// renames the output of every source.
Result<std::string> output_name(const std::string& display, const fs::path& canonical) {
  struct stat metadata {};
  if (::stat(canonical.c_str(), &metadata) != 0) return IoError::last();
  std::string input = display;
  append_le(input, static_cast<std::uint64_t>(metadata.st_size), 8);
  // A time before 1970 is negative and adds nothing to the input. Otherwise 2 seconds and 5
  // nanoseconds become 2000000005.
  if (metadata.st_mtim.tv_sec >= 0) {
    const std::uint64_t nanos =
        static_cast<std::uint64_t>(metadata.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(metadata.st_mtim.tv_nsec);
    append_le(input, nanos, 16);  // a u128: the high half is zero before the year 2554
  }
  // An existing output name is reused without being rewritten, so changed corrections reach an
  // already processed logo only if this tag changes with them.
  input.append("logo-v2");
  return fmt::format("logo-v2-{}.png", digest::sha256_hex(input).substr(0, 16));
}

// An earlier output is reused only when it is a regular, single-linked file of this user.
Result<bool> reusable_output(int directory, const std::string& name, const fs::path& shown) {
  struct stat metadata {};
  // AT_SYMLINK_NOFOLLOW examines the entry itself, so a link under this name is refused rather
  // than judged by its target. A missing entry is the normal first run and returns false, which
  // tells the caller to write the file.
  if (::fstatat(directory, name.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return IoError::last();
  }
  if (!S_ISREG(metadata.st_mode) || metadata.st_nlink != 1 || metadata.st_uid != ::geteuid()) {
    return logo_error(fmt::format("logo output `{}` exists but is not a regular file of this user; it was left in place",
                                  paths::display(shown)));
  }
  return true;
}

// The entry check, temporary file, rename and final flush go through one directory descriptor, so
// they act on the same directory even if its path is replaced meanwhile. The file is flushed and
// closed before it gets its final name.
Status write_output(const fs::path& output_dir, const std::string& name, const RgbaImage& image) {
  platform::UniqueFd directory(::open(output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return IoError::last();
  const fs::path shown = output_dir / name;
  if (TRY(reusable_output(directory.get(), name, shown))) return ok();
  auto png = platform::encode_png(image);
  if (!png) return logo_error(fmt::format("logo encode error: {}", png.error().text()));
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The process id and time keep concurrent runs apart, and O_EXCL fails if the name exists all
  // the same. The file sits in the target directory because a rename cannot cross file systems.
  const std::string temporary = fmt::format(".{}.{}.{}.{}.tmp", name, ::getpid(), now.tv_sec, now.tv_nsec);
  platform::UniqueFd file(
      ::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) return IoError::last();
  const auto discard = [&] { (void)::unlinkat(directory.get(), temporary.c_str(), 0); };
  auto written = [&]() -> Status {
    std::string_view rest = *png;
    // write may accept only part of the data, so the loop drops what was taken and continues.
    // EINTR means nothing was written, and the same bytes are tried again.
    while (!rest.empty()) {
      const ssize_t n = ::write(file.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return IoError::last();
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    TRY(platform::flush_to_storage(file.get()));
    // release() comes first so that the UniqueFd does not close the same number again. The result
    // is checked because some file systems report a failed write only at close.
    if (::close(file.release()) != 0) return IoError::last();
    return ok();
  }();
  if (!written) {
    discard();
    return written;
  }
  if (auto renamed = platform::rename_in_directory(directory.get(), temporary, name, platform::RenameMode::exclusive);
      !renamed) {
    // The temporary file goes whatever the cause. If the final name turns out to be absent, the
    // rename's own error is returned.
    discard();
    // Another run wrote the same name meanwhile: its file is the same image.
    if (TRY(reusable_output(directory.get(), name, shown))) return ok();
    return renamed;
  }
  // The new name is an entry of the directory, so flushing the file alone would not secure it
  // against a crash.
  return platform::flush_to_storage(directory.get());
}

// Judges colour only; callers test alpha themselves. The darkest channel counts: 250, 248, 244 is
// near white, while the pale yellow 255, 255, 240 is not.
bool near_white(const std::uint8_t* p) {
  const auto [lo, hi] = std::minmax({p[0], p[1], p[2]});
  return lo >= 244 && hi - lo < 15;
}

}  // namespace

// Source and display path are the same here, so a caller can show display_logo_path whatever the
// outcome was.
LogoNormalizationResult unchanged_result(const std::string& source_display_path, std::string reason) {
  return LogoNormalizationResult{source_display_path, source_display_path, std::nullopt, false, std::move(reason)};
}

// The passes must keep this order: the second counts the alpha left by the first, and the crop
// measures what both leave. The buffer must hold width * height * 4 bytes. Percentages are
// compared as count * 100 against total * percent, so no fraction is lost.
bool apply_logo_corrections(RgbaImage& image) {
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  if (w == 0 || h == 0) return false;
  // w and h hold the size before the crop, so at() may be used only until image is replaced.
  auto at = [&](std::uint32_t x, std::uint32_t y) { return &image.pixels[(static_cast<std::size_t>(y) * w + x) * 4]; };
  const auto for_border = [&](auto&& visit) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        // Visits a corner once, not twice: a 4 by 3 image has 10 border pixels out of 12. In a
        // single row or column every pixel is border.
        if (y == 0 || y == h - 1 || x == 0 || x == w - 1) visit(at(x, y));
      }
    }
  };
  const std::size_t count = static_cast<std::size_t>(w) * h;
  bool modified = false;

  std::uint64_t border = 0, white_border = 0;
  for_border([&](const std::uint8_t* p) {
    ++border;
    if (near_white(p) && p[3] >= 220) ++white_border;
  });
  // A 10 by 10 image has 36 border pixels, so 29 white ones are enough (2900 >= 2880) and 28 are
  // not. The loop then covers the whole image, so opaque near-white areas enclosed by the drawing
  // fade too.
  if (border != 0 && white_border * 100 >= border * 80) {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t* p = &image.pixels[i * 4];
      if (!near_white(p) || p[3] < 220) continue;
      const std::uint8_t m = std::min({p[0], p[1], p[2]});
      // The whiter the pixel, the more it fades: a lowest channel of 252 or more gives 0, 248 to
      // 251 gives 32, and 244 to 247 gives 64. The colour stays.
      const std::uint8_t alpha = m >= 252 ? 0 : m >= 248 ? 32 : 64;
      if (p[3] != alpha) modified = true;
      p[3] = alpha;
    }
  }

  // The border is counted again because its alpha may just have changed. Pixels faded above hold
  // at most 64, below the 128 that counts as opaque, so a removed white background cannot make the
  // logo itself look white.
  std::uint64_t transparent_border = 0, opaque = 0, white_opaque = 0;
  border = 0;
  for_border([&](const std::uint8_t* p) {
    ++border;
    if (p[3] <= 16) ++transparent_border;
  });
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = &image.pixels[i * 4];
    if (p[3] < 128) continue;
    ++opaque;
    if (near_white(p)) ++white_opaque;
  }
  // With 36 border pixels, 26 transparent ones suffice (2600 >= 2520) and 25 do not. Without the
  // opaque != 0 test a fully transparent image would meet the second ratio as 0 >= 0.
  if (border != 0 && opaque != 0 && transparent_border * 100 >= border * 70 && white_opaque * 100 >= opaque * 60) {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t* p = &image.pixels[i * 4];
      // Partly transparent pixels are darkened as well and keep their alpha, so smoothed edges do
      // not stay behind as a white fringe.
      if (p[3] == 0 || !near_white(p)) continue;
      p[0] = p[1] = p[2] = 24;
      modified = true;
    }
  }

  // The bounds start inverted, so an image with no pixel of alpha 17 or more keeps left > right
  // and is left uncropped.
  std::uint32_t left = w, top = h, right = 0, bottom = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      if (at(x, y)[3] < 17) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  // Both bounds are inclusive, hence the + 1: visible columns 2 to 7 give a width of 6.
  if (left <= right && (right - left + 1 < w || bottom - top + 1 < h)) {
    RgbaImage cropped;
    cropped.width = right - left + 1;
    cropped.height = bottom - top + 1;
    cropped.pixels.reserve(static_cast<std::size_t>(cropped.width) * cropped.height * 4);
    for (std::uint32_t y = top; y <= bottom; ++y) {
      // row points into the old buffer, so the crop is gathered separately and replaces image only
      // after the last row.
      const std::uint8_t* row = at(left, y);
      cropped.pixels.insert(cropped.pixels.end(), row, row + static_cast<std::size_t>(cropped.width) * 4);
    }
    image = std::move(cropped);
    modified = true;
  }
  return modified;
}

Result<LogoNormalizationResult> normalize_logo(const LogoNormalizationRequest& request) {
  struct stat metadata {};
  // lstat has to run before canonical(), which would resolve a link and hide it from this check.
  if (::lstat(request.logo_path.c_str(), &metadata) != 0) return IoError::last();
  if (!S_ISREG(metadata.st_mode)) return logo_error("logo path must be a regular non-symlink file");
  if (static_cast<std::uint64_t>(metadata.st_size) > kMaxLogoBytes) {
    return logo_error(fmt::format("logo file exceeds {} bytes", kMaxLogoBytes));
  }
  std::error_code code;
  const fs::path canonical = fs::canonical(request.logo_path, code);
  if (code) return io_error_of(code);
  // canonical() needs an existing path, so a project without this directory ends here with an I/O
  // error.
  const fs::path logos = fs::canonical(request.project_root / "modules" / "configuration" / "webresources" / "logos", code);
  if (code) return io_error_of(code);
  if (!inside_logos_directory(logos, canonical)) {
    return logo_error("logo path must be inside the discovered project logos directory");
  }
  const std::string display = paths::display(canonical);

  // This first value is never used for decoding: route_of sets coder whenever it returns the
  // raster route.
  RasterCoder coder = RasterCoder::png;
  const Route route = route_of(canonical, coder);
  if (route == Route::unsupported) return unchanged_result(display, "unsupported_format");
  const std::string bytes = TRY(read_logo(canonical));
  RgbaImage image = route == Route::svg ? TRY(render_svg(bytes)) : TRY(decode_raster(bytes, coder));
  const bool modified = apply_logo_corrections(image);
  // A rendered SVG is written even when no correction applied, since its pixels exist only in
  // memory. A raster that needed none keeps its source file, and no output directory is created
  // for it.
  if (route == Route::raster && !modified) return unchanged_result(display, "unchanged");

  fs::create_directories(request.output_dir, code);
  if (code) return io_error_of(code);
  const std::string name = TRY(output_name(display, canonical));
  TRY(write_output(request.output_dir, name, image));
  const std::string output = paths::display(request.output_dir / name);
  return LogoNormalizationResult{display, output, output, true, "normalized"};
}

std::string result_json(const LogoNormalizationResult& result, bool pretty) {
  json::OrderedJson out;
  out["schema_version"] = "logo_normalization.v1";
  out["source_logo_path"] = result.source_logo_path;
  out["display_logo_path"] = result.display_logo_path;
  // An absent path is written as null, so the key is present in each result.
  out["normalized_logo_path"] =
      result.normalized_logo_path ? json::OrderedJson(*result.normalized_logo_path) : json::OrderedJson(nullptr);
  out["changed"] = result.changed;
  out["reason"] = result.reason;
  // If the dump fails, the caller gets an empty string and no error.
  return json::dump_exact(out, pretty).value_or(std::string());
}

}  // namespace velmora::logo_normalization
