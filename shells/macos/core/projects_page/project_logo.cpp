/*
 * Decides which logo file may be shown and supplies the key for caching its image. Both kinds of
 * logo pass an extension test and then the same check of location, file type and size; the
 * normalized one is tried first and the project's own is the fallback. A refusal comes back as an
 * empty optional, with no reason given. The coordinator at the end holds the callbacks waiting on
 * each key until that key's run reports back.
 */
#include "projects_page/project_logo.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "text/text.hpp"

namespace velmora::mac {

namespace fs = std::filesystem;

namespace {

// Only a dot in the last path component counts: "/a.b/logo" yields an empty string and
// "/a/LOGO.PNG" yields "png".
std::string lowerExtension(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(path.substr(dot + 1));
  // The character goes through unsigned char because std::tolower is undefined for negative values
  // other than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// A path whose last parts don't exist still resolves, so a result here is no proof that the file
// is there; the later lstat settles that.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code error;
  auto out = fs::weakly_canonical(path, error);
  if (error) return std::nullopt;
  return out;
}

// `path` standardized, resolved inside `root` (not the root itself), a regular file that is no
// link, of at most the largest logo size.
std::optional<std::string> acceptedInside(const std::string& path, const fs::path& root) {
  const fs::path candidate = fs::path(path).lexically_normal();
  const auto real = resolved(candidate);
  const auto realRoot = resolved(root.lexically_normal());
  if (!real || !realRoot) return std::nullopt;
  std::string rootText = realRoot->string();
  while (rootText.size() > 1 && rootText.ends_with("/")) rootText.pop_back();
  // The added slash makes the match end at a folder boundary: "/p/logos-old/a.png" is not inside
  // "/p/logos", and the root itself doesn't match either.
  if (!real->string().starts_with(rootText + "/")) return std::nullopt;
  struct stat status {};
  // This examines the unresolved candidate on purpose: the resolved path has already followed a
  // final link, so checking that one would never reveal it.
  if (::lstat(candidate.c_str(), &status) != 0) return std::nullopt;
  if (!S_ISREG(status.st_mode) || status.st_size < 0 ||
      static_cast<std::uint64_t>(status.st_size) > ProjectLogo::maxLogoBytes)
    return std::nullopt;
  return real->string();
}

}  // namespace

bool ProjectLogo::isSupportedLogoExtension(std::string_view path) {
  static const std::vector<std::string> supported{"bmp", "gif", "ico", "jpeg", "jpg",
                                                  "png", "svg", "tif", "tiff", "webp"};
  return std::ranges::find(supported, lowerExtension(path)) != supported.end();
}

std::optional<std::string> ProjectLogo::validatedProjectLogoPath(const std::string& projectRoot,
                                                                 const std::string& logoPath) {
  const std::string path(text::trim(logoPath));
  // A blank root is refused because the folder built from it would be relative to the working
  // directory.
  if (path.empty() || !isSupportedLogoExtension(path) || text::trim(projectRoot).empty()) return std::nullopt;
  return acceptedInside(path, fs::path(projectRoot) / "modules" / "configuration" / "webresources" / "logos");
}

std::optional<std::string> ProjectLogo::validatedNormalizedLogoPath(const std::string& path,
                                                                    const std::string& cacheFolder) {
  const std::string trimmed(text::trim(path));
  if (trimmed.empty() || lowerExtension(trimmed) != "png") return std::nullopt;
  return acceptedInside(trimmed, cacheFolder);
}

std::optional<std::string> ProjectLogo::normalizationCacheDirectory(const std::string& homeDirectory, bool create) {
  if (homeDirectory.empty()) return std::nullopt;
  const fs::path folder =
      (fs::path(homeDirectory) / "Library" / "Application Support" / "Velmora" / "LogoRenderCache").lexically_normal();
  std::error_code error;
  if (create) {
    fs::create_directories(folder, error);
    if (error) return std::nullopt;
  }
  // Without `create`, a folder that doesn't exist yet can still yield a path here.
  const auto out = resolved(folder);
  if (!out) return std::nullopt;
  return out->string();
}

std::optional<std::string> ProjectLogo::displayLogoPath(const std::optional<std::string>& normalizedPath,
                                                        const std::string& projectRoot,
                                                        const std::optional<std::string>& logoPath,
                                                        const std::string& homeDirectory) {
  // An unresolvable cache folder or a rejected PNG is not final; control falls through to the
  // source logo.
  if (normalizedPath)
    if (const auto cache = normalizationCacheDirectory(homeDirectory, false))
      if (auto accepted = validatedNormalizedLogoPath(*normalizedPath, *cache)) return accepted;
  if (!logoPath) return std::nullopt;
  return validatedProjectLogoPath(projectRoot, *logoPath);
}

std::string ProjectLogo::imageCacheKey(const std::string& path) {
  struct stat status {};
  // These values stand when stat fails, so the key changes once the file can be read.
  std::string size = "-1", time = "-1.0";
  if (::stat(path.c_str(), &status) == 0) {
    size = std::to_string(status.st_size);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.9f",
                  static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9);
    time = buffer;
  }
  // A NUL can't occur in a file path, so it separates the three parts without ambiguity.
  return path + '\0' + size + '\0' + time;
}

std::string ProjectLogo::accessibilityLabel(const std::optional<std::string>& companyName) {
  if (companyName && !companyName->empty()) return *companyName + " logo";
  return "Project logo";
}

void ProjectLogoNormalizationCoordinator::normalizedLogoPath(const std::string& key, const Operation& operation,
                                                             Completion completion) {
  if (const auto it = waiting_.find(key); it != waiting_.end()) {
    it->second.push_back(std::move(completion));
    return;
  }
  // The waiter is stored before the operation starts, because an operation that completes at once
  // would otherwise find nobody to notify.
  waiting_[key].push_back(std::move(completion));
  // The callback captures this object, which must therefore outlive the run.
  operation([this, key](const std::optional<std::string>& result) {
    // Taking the entry out first lets a waiter request the same key again and start a new run
    // without disturbing this loop. A second call of the callback finds no entry and does nothing.
    auto node = waiting_.extract(key);
    if (node.empty()) return;
    for (auto& waiter : node.mapped()) waiter(result);
  });
}

}  // namespace velmora::mac
