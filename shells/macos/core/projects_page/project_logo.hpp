#pragma once
// A project's logo, shown only when it is safe to read: a plain regular file of an image type, at
// most 5 MiB, inside the project's logos folder (the engine's normalized PNG, inside the app's
// logo cache folder, is preferred once it exists). The decoded-image cache's key and the one
// shared normalization run per logo live here too; the engine's "normalize-logo" is not wired
// yet, so the validated source logo shows.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::mac {

namespace ProjectLogo {
inline constexpr std::uint64_t maxLogoBytes = 5'242'880;
bool isSupportedLogoExtension(std::string_view path);
// The resolved path of an acceptable source logo of the project; none otherwise.
std::optional<std::string> validatedProjectLogoPath(const std::string& projectRoot, const std::string& logoPath);
// The resolved path of an acceptable normalized PNG inside `cacheFolder`; none otherwise.
std::optional<std::string> validatedNormalizedLogoPath(const std::string& path, const std::string& cacheFolder);
// "<home>/Library/Application Support/Velmora/LogoRenderCache", made when `create`; none when it
// cannot be located (or made).
std::optional<std::string> normalizationCacheDirectory(const std::string& homeDirectory, bool create);
// What to show: the normalized PNG when known and valid, else the source logo, else nothing.
std::optional<std::string> displayLogoPath(const std::optional<std::string>& normalizedPath,
                                           const std::string& projectRoot, const std::optional<std::string>& logoPath,
                                           const std::string& homeDirectory);
// The path, the size and the modification time, so an edited file is decoded again.
std::string imageCacheKey(const std::string& path);
std::string accessibilityLabel(const std::optional<std::string>& companyName);
}  // namespace ProjectLogo

// The decoded images by key, at most 64, the oldest inserted dropped first (a hit keeps its place).
template <class Image>
class ProjectLogoImageCache {
 public:
  static constexpr std::size_t maxImages = 64;
  // The cached image for `path`, else `decode(path)` stored; none when decoding fails.
  std::optional<Image> image(const std::string& path,
                             const std::function<std::optional<Image>(const std::string&)>& decode) {
    const std::string key = ProjectLogo::imageCacheKey(path);
    if (const auto it = images_.find(key); it != images_.end()) return it->second;
    auto decoded = decode(path);
    if (!decoded) return std::nullopt;
    images_.emplace(key, *decoded);
    orderedKeys_.push_back(key);
    while (orderedKeys_.size() > maxImages) {
      images_.erase(orderedKeys_.front());
      orderedKeys_.erase(orderedKeys_.begin());
    }
    return decoded;
  }
  std::size_t size() const { return images_.size(); }

 private:
  std::map<std::string, Image> images_;
  std::vector<std::string> orderedKeys_;
};

// Concurrent requests for one logo share one normalization run: the first starts `operation`,
// every request's completion receives its result. Main-thread use only.
class ProjectLogoNormalizationCoordinator {
 public:
  using Completion = std::function<void(const std::optional<std::string>&)>;
  using Operation = std::function<void(Completion)>;
  void normalizedLogoPath(const std::string& key, const Operation& operation, Completion completion);
  bool isRunning(const std::string& key) const { return waiting_.contains(key); }

 private:
  std::map<std::string, std::vector<Completion>> waiting_;
};

}  // namespace velmora::mac
