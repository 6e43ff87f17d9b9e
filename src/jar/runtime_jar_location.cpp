#include "jar/runtime_jar_location.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <vector>

#include "platform/read_file.hpp"
#include "text/text.hpp"

namespace velmora::jar {

namespace {

constexpr std::uint64_t kMetadataLimit = 1048576;

std::filesystem::path coordinate_root_of(const std::filesystem::path& project_root) {
  return project_root / "repository" / "com" / "zedorizid" / "pc" / "pc";
}

Result<std::optional<struct stat>> lstat_optional(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return VelmoraError::io_last();
  }
  return st;
}

// A metadata file: absent, or a regular file within the limit read as UTF-8.
Result<std::optional<std::string>> read_metadata(const std::filesystem::path& path, std::string_view label) {
  const auto st = TRY(lstat_optional(path));
  if (!st) return std::nullopt;
  if (!S_ISREG(st->st_mode)) {
    return VelmoraError::message(fmt::format("{} `{}` must be a plain file", label, path.string()));
  }
  if (static_cast<std::uint64_t>(st->st_size) > kMetadataLimit) {
    return VelmoraError::message(
        fmt::format("{} `{}` exceeds the {} byte inspection limit", label, path.string(), kMetadataLimit));
  }
  return TRY(platform::read_utf8_file(path));
}

// Removes comments byte by byte; `in_block` carries over between lines.
std::string strip_comments(std::string_view line, bool& in_block) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (in_block) {
      if (line.substr(i, 2) == "*/") {
        in_block = false;
        ++i;
      }
      continue;
    }
    if (line.substr(i, 2) == "/*") {
      in_block = true;
      ++i;
      continue;
    }
    if (line.substr(i, 2) == "//") break;
    out.push_back(line[i]);
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string join(const std::set<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

bool is_numeric_dotted_version(std::string_view text) {
  std::size_t groups = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view group = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (group.empty() || !std::all_of(group.begin(), group.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    ++groups;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return groups >= 2;
}

std::optional<std::string> policycenter_runtime_jar_version(const std::filesystem::path& path) {
  if (!path.has_filename()) return std::nullopt;
  const std::string name = path.filename().string();
  if (!text::is_valid_utf8(name) || !name.starts_with("pc-") || !name.ends_with(".jar") || name.size() < 7) {
    return std::nullopt;
  }
  std::string version = name.substr(3, name.size() - 7);
  if (!is_numeric_dotted_version(version)) return std::nullopt;
  return version;
}

std::filesystem::path canonical_policycenter_runtime_jar_path(const std::filesystem::path& coordinate_root,
                                                              std::string_view version) {
  return coordinate_root / std::string(version) / fmt::format("pc-{}.jar", version);
}

Result<std::optional<std::string>> declared_policycenter_runtime_version(const std::filesystem::path& project_root) {
  std::set<std::string> versions;
  const auto build = TRY(read_metadata(project_root / "modules/script/gw-build.gradle", "PolicyCenter build metadata"));
  if (build) {
    constexpr std::string_view kCoordinate = "com.zedorizid.pc:pc-parent:";
    bool in_block = false;
    for (const auto line : lines_of(*build)) {
      const std::string useful = strip_comments(line, in_block);
      if (useful.find("importPom") == std::string::npos) continue;
      for (std::size_t at = useful.find(kCoordinate); at != std::string::npos;
           at = useful.find(kCoordinate, at + kCoordinate.size())) {
        std::size_t end = at + kCoordinate.size();
        while (end < useful.size() && ((useful[end] >= '0' && useful[end] <= '9') || useful[end] == '.')) ++end;
        std::string candidate = useful.substr(at + kCoordinate.size(), end - at - kCoordinate.size());
        if (is_numeric_dotted_version(candidate)) versions.insert(std::move(candidate));
      }
    }
  }
  if (versions.empty()) {
    const auto product =
        TRY(read_metadata(project_root / "modules/configuration/product.properties", "PolicyCenter product metadata"));
    if (product) {
      std::optional<std::string> major, minor, patch;
      for (const auto line : lines_of(*product)) {
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = text::trim(line.substr(0, eq));
        const std::string value(text::trim(line.substr(eq + 1)));
        if (key == "product.majorversion") major = value;
        if (key == "product.minorversion") minor = value;
        if (key == "product.patchversion") patch = value;
      }
      if (major && minor && patch) {
        std::string version = fmt::format("{}.{}.{}", *major, *minor, *patch);
        if (!is_numeric_dotted_version(version)) {
          return VelmoraError::message(
              fmt::format("PolicyCenter product metadata declares an invalid runtime version `{}`", version));
        }
        versions.insert(std::move(version));
      }
    }
  }
  if (versions.empty()) return std::nullopt;
  if (versions.size() > 1) {
    return VelmoraError::message(
        fmt::format("PolicyCenter build metadata declares multiple pc-parent versions: {}", join(versions)));
  }
  return *versions.begin();
}

Result<std::optional<std::filesystem::path>> find_productmodel_verification_jar(
    const std::filesystem::path& project_root) {
  const auto root = coordinate_root_of(project_root);
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) return std::nullopt;
  if (::lstat(root.c_str(), &st) != 0) return VelmoraError::io_last();
  if (!S_ISDIR(st.st_mode)) {
    return VelmoraError::message(
        fmt::format("PolicyCenter runtime coordinate root `{}` must be a real directory", root.string()));
  }
  std::error_code ec;
  const auto canonical_project = std::filesystem::canonical(project_root, ec);
  if (ec) return VelmoraError::io_errno(ec.value());
  const auto canonical_root = std::filesystem::canonical(root, ec);
  if (ec) return VelmoraError::io_errno(ec.value());
  const auto [project_end, root_at] =
      std::mismatch(canonical_project.begin(), canonical_project.end(), canonical_root.begin(), canonical_root.end());
  if (project_end != canonical_project.end()) {
    return VelmoraError::message(fmt::format("PolicyCenter runtime coordinate root `{}` escapes project root `{}`",
                                             root.string(), project_root.string()));
  }
  if (const auto version = TRY(declared_policycenter_runtime_version(project_root))) {
    const auto directory = root / *version;
    struct stat dir_stat{};
    if (::lstat(directory.c_str(), &dir_stat) == 0 && !S_ISDIR(dir_stat.st_mode)) {
      return VelmoraError::message(
          fmt::format("declared PolicyCenter runtime directory `{}` must be a real directory", directory.string()));
    }
    const auto jar = canonical_policycenter_runtime_jar_path(root, *version);
    const auto jar_stat = TRY(lstat_optional(jar));
    if (!jar_stat) return std::nullopt;
    if (!S_ISREG(jar_stat->st_mode)) {
      return VelmoraError::message(
          fmt::format("declared PolicyCenter runtime jar `{}` must be a plain file", jar.string()));
    }
    return jar;
  }
  std::vector<std::filesystem::path> candidates;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return VelmoraError::io_errno(ec.value());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return VelmoraError::io_errno(ec.value());
    const std::string name = it->path().filename().string();
    const auto type = it->symlink_status(ec);
    if (ec) return VelmoraError::io_errno(ec.value());
    if (!std::filesystem::is_directory(type) || !text::is_valid_utf8(name) || !is_numeric_dotted_version(name)) {
      continue;
    }
    const auto jar = canonical_policycenter_runtime_jar_path(root, name);
    const auto jar_stat = TRY(lstat_optional(jar));
    if (!jar_stat) continue;
    if (!S_ISREG(jar_stat->st_mode)) {
      return VelmoraError::message(
          fmt::format("PolicyCenter runtime jar candidate `{}` must be a plain file", jar.string()));
    }
    candidates.push_back(jar);
  }
  if (ec) return VelmoraError::io_errno(ec.value());
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.native() < b.native(); });
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() > 1) {
    std::string paths;
    for (const auto& candidate : candidates) paths += (paths.empty() ? "" : ", ") + candidate.string();
    return VelmoraError::message(fmt::format(
        "multiple canonical PolicyCenter runtime jars were found under `{}` and project build metadata did not "
        "declare one pc-parent version: {}",
        root.string(), paths));
  }
  return candidates.front();
}

}  // namespace velmora::jar
