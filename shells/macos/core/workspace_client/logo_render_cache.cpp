/*
 * Derives a logo's cache file name from a hash over its resolved path, size and modification time,
 * then looks for that name in a cache folder. cachedNormalizedLogoPath gets the name first and
 * checks the candidate afterwards; a failed check yields no value. File contents are not read, so
 * a changed logo is noticed only through its metadata.
 */
#include "workspace_client/logo_render_cache.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>

#include "digest/sha256.hpp"
#include "support/unicode.hpp"

namespace velmora::mac::LogoRenderCache {

namespace {

namespace fs = std::filesystem;

struct Metadata {
  std::int64_t size = 0;
  std::uint64_t modifiedNanoseconds = 0;
};

std::optional<Metadata> statMetadata(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maximumBytes) return std::nullopt;
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000) return std::nullopt;
  const auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  constexpr std::uint64_t perSecond = 1000000000;
  // Guards the multiplication, as the later test guards the addition, so a huge time gives no name
  // instead of a wrapped one.
  if (seconds > std::numeric_limits<std::uint64_t>::max() / perSecond) return std::nullopt;
  const std::uint64_t base = seconds * perSecond;
  const auto nanoseconds = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  if (base > std::numeric_limits<std::uint64_t>::max() - nanoseconds) return std::nullopt;
  return Metadata{static_cast<std::int64_t>(st.st_size), base + nanoseconds};
}

// Standardized with symbolic links resolved as far as the path exists.
std::string resolved(const std::string& path) {
  std::error_code error;
  auto out = fs::weakly_canonical(fs::path(path), error);
  if (error) out = fs::path(path).lexically_normal();
  std::string text = out.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

void appendLittleEndian(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

bool isSafeCachedPNG(const std::string& path) {
  if (unicode::lowercasedPOSIX(fs::path(path).extension().string()) != ".png") return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size <= maximumBytes;
}

}  // namespace

std::optional<std::string> expectedNormalizedLogoFileName(const std::string& sourceLogoPath) {
  const auto path = resolved(sourceLogoPath);
  const auto metadata = statMetadata(path);
  if (!metadata) return std::nullopt;
  // The layout is part of the name: path bytes, three 8-byte little-endian numbers (size, time,
  // zero), then the version. Any change here makes existing cached files unfindable.
  std::string input = path;
  appendLittleEndian(input, static_cast<std::uint64_t>(metadata->size));
  appendLittleEndian(input, metadata->modifiedNanoseconds);
  appendLittleEndian(input, 0);
  input += cacheVersion;
  return std::string(cacheVersion) + "-" + digest::sha256_hex(input).substr(0, 16) + ".png";
}

std::optional<std::string> cachedNormalizedLogoPath(const std::string& sourceLogoPath, const std::string& cacheFolder) {
  const auto name = expectedNormalizedLogoFileName(sourceLogoPath);
  if (!name) return std::nullopt;
  const auto candidate = resolved((fs::path(cacheFolder) / *name).string());
  // The final slash keeps a sibling such as "/cache-old/a.png" from passing as inside "/cache".
  // Since links in the candidate are already resolved, one that leads outside the folder fails
  // too.
  const auto folder = resolved(cacheFolder) + "/";
  if (!candidate.starts_with(folder) || !isSafeCachedPNG(candidate)) return std::nullopt;
  return candidate;
}

}  // namespace velmora::mac::LogoRenderCache
