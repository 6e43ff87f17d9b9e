#pragma once
// Finding the engine's rendering of a project logo in the render cache without starting the
// engine: the file name both sides derive from the logo's resolved path, size and modification
// time, and the checks a cached file must pass before it is shown.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::mac::LogoRenderCache {

inline constexpr std::string_view cacheVersion = "logo-v2";
inline constexpr long long maximumBytes = 5242880;

// "logo-v2-<16 hex digits>.png" for a regular source file of at most 5 MiB; none otherwise.
std::optional<std::string> expectedNormalizedLogoFileName(const std::string& sourceLogoPath);
// The resolved path of the cached rendering, when it lies inside the (resolved) cache folder and
// is a regular PNG file of at most 5 MiB that is no link.
std::optional<std::string> cachedNormalizedLogoPath(const std::string& sourceLogoPath, const std::string& cacheFolder);

}  // namespace velmora::mac::LogoRenderCache
