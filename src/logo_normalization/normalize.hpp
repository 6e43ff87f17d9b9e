#pragma once
// `normalize-logo`: one logo of a project's `modules/configuration/webresources/logos` directory
// made ready for display. The file is proven to lie in that directory, decoded (raster formats by
// their content) or rendered (SVG, refused with a document type declaration or a `<text>`
// element), corrected (an opaque near-white background made transparent, a near-white logo on a
// transparent background darkened, transparent margins cropped) and written as a PNG named by the
// source's path, size and modification time. A name already written is reused, so the same
// source maps to the same file. The PNG is written beside its name and renamed into place only
// once complete, never over an existing entry. Prints "logo_normalization.v1". Synchronous.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "platform/image_codecs.hpp"

namespace velmora::logo_normalization {

inline constexpr std::uint64_t kMaxLogoBytes = 5242880;
inline constexpr std::uint64_t kMaxLogoPixels = 16000000;

struct LogoNormalizationRequest {
  std::filesystem::path project_root;
  std::filesystem::path logo_path;
  std::filesystem::path output_dir;
};

struct LogoNormalizationResult {
  std::string source_logo_path;
  std::string display_logo_path;
  std::optional<std::string> normalized_logo_path;
  bool changed = false;
  std::string reason;  // "normalized", "unchanged" or "unsupported_format"
};

LogoNormalizationResult unchanged_result(const std::string& source_display_path, std::string reason);
Result<LogoNormalizationResult> normalize_logo(const LogoNormalizationRequest& request);
std::string result_json(const LogoNormalizationResult& result, bool pretty);

// The three corrections in place; true when a pixel changed or the image was cropped.
bool apply_logo_corrections(platform::RgbaImage& image);

}  // namespace velmora::logo_normalization
