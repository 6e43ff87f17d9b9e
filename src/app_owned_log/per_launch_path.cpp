// The per-launch server log's name and the checks that it is exactly the launch's private file.

#include "app_owned_log/per_launch_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <system_error>

#include "digest/sha256.hpp"
#include "paths/paths.hpp"
#include "platform/file_status.hpp"
#include "text/text.hpp"

namespace velmora::app_owned_log {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "velmora-server-";
constexpr std::string_view kSuffix = ".log";
constexpr std::size_t kSlugMax = 160;

bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_valid_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > kSlugMax) return false;
  if (slug.front() == '-' || slug.back() == '-') return false;
  if (slug.find("--") != std::string_view::npos) return false;
  for (char c : slug) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string application_digest(std::string_view application_name) {
  return digest::sha256_hex(application_name).substr(0, 16);
}

VelmoraError io_from(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return io_from(ec);
  return out;
}

bool same_components(const fs::path& a, const fs::path& b) {
  return paths::components(a.native()) == paths::components(b.native());
}

fs::path tmp_directory_of(const fs::path& root) { return root / "modules" / "configuration" / "tmp"; }

// The launch id after the last "--" of the file name without ".log".
std::optional<std::string> reservation_launch_id(const fs::path& path) {
  auto name = paths::file_name(path.native());
  if (!name) return std::nullopt;
  std::string_view stem = *name;
  if (stem.ends_with(kSuffix)) stem.remove_suffix(kSuffix.size());
  auto at = stem.rfind("--");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view id = stem.substr(at + 2);
  if (id.size() != 32 || !is_lower_hex(id)) return std::nullopt;
  return std::string(id);
}

}  // namespace

bool is_valid_app_owned_launch_id(std::string_view text) noexcept { return text.size() == 32 && is_lower_hex(text); }

std::string safe_server_log_name(std::string_view name) {
  std::string mapped;
  mapped.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) {
      // One '-' per character, whatever its encoded length.
      char32_t cp = 0;
      std::size_t n = text::decode_one(name.substr(i), &cp);
      i += n == 0 ? 1 : n;
      mapped.push_back('-');
      continue;
    }
    if (c >= 'A' && c <= 'Z') {
      mapped.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      mapped.push_back(static_cast<char>(c));
    } else {
      mapped.push_back('-');
    }
    ++i;
  }
  std::string folded;
  folded.reserve(mapped.size());
  for (char c : mapped) {
    if (c == '-' && !folded.empty() && folded.back() == '-') continue;
    folded.push_back(c);
  }
  std::string_view trimmed = folded;
  while (!trimmed.empty() && trimmed.front() == '-') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '-') trimmed.remove_suffix(1);
  if (trimmed.empty()) return "server";
  return std::string(trimmed);
}

std::string bounded_app_owned_server_log_slug(std::string_view name) {
  std::string slug = safe_server_log_name(name);
  if (slug.size() > kSlugMax) slug.resize(kSlugMax);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.empty()) return "server";
  return slug;
}

fs::path app_owned_server_log_file_for_launch(const fs::path& project_root, std::string_view application_name,
                                              std::string_view launch_id) {
  std::string name = fmt::format("{}{}--{}--{}{}", kPrefix, bounded_app_owned_server_log_slug(application_name),
                                 application_digest(application_name), launch_id, kSuffix);
  return tmp_directory_of(project_root) / name;
}

bool is_app_owned_per_launch_log(const fs::path& relative) {
  auto parts = paths::components(relative.native());
  if (parts.size() != 4) return false;
  for (const auto& part : parts) {
    if (part.kind != paths::ComponentKind::normal || !text::is_valid_utf8(part.bytes)) return false;
  }
  if (parts[0].bytes != "modules" || parts[1].bytes != "configuration" || parts[2].bytes != "tmp") return false;
  std::string_view name = parts[3].bytes;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  if (name.size() <= kPrefix.size() + kSuffix.size()) return false;
  std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  auto last = middle.rfind("--");
  if (last == std::string_view::npos) return false;
  std::string_view rest = middle.substr(0, last);
  std::string_view launch_id = middle.substr(last + 2);
  auto second = rest.rfind("--");
  if (second == std::string_view::npos) return false;
  std::string_view slug = rest.substr(0, second);
  std::string_view digest = rest.substr(second + 2);
  return is_valid_slug(slug) && digest.size() == 16 && is_lower_hex(digest) && is_valid_app_owned_launch_id(launch_id);
}

Status validate_app_owned_log_directory_metadata(mode_t mode, uid_t owner) {
  if (!S_ISDIR(mode) || (mode & (S_IWGRP | S_IWOTH)) != 0 || owner != ::geteuid()) {
    return VelmoraError::message("app-owned server log directory is foreign-owned or writable by another user");
  }
  return ok();
}

Status validate_reserved_app_owned_log_path(const fs::path& canonical_root, const fs::path& path) {
  auto parent = paths::parent(path.native());
  if (!parent || !same_components(*parent, tmp_directory_of(canonical_root))) {
    return VelmoraError::message("app-owned server log path escaped the project directory");
  }
  const fs::path chain[] = {canonical_root, canonical_root / "modules", canonical_root / "modules" / "configuration",
                            tmp_directory_of(canonical_root)};
  for (const fs::path& dir : chain) {
    struct stat st = TRY(platform::lstat_path(dir));
    if (!S_ISDIR(st.st_mode)) return VelmoraError::message("app-owned server log parent changed during reservation");
    fs::path real = TRY(canonical_path(dir));
    if (real.native() != dir.native()) {
      return VelmoraError::message("app-owned server log parent changed during reservation");
    }
    TRY(validate_app_owned_log_directory_metadata(st.st_mode, st.st_uid));
  }
  fs::path real_file = TRY(canonical_path(path));
  if (real_file.native() != path.native()) {
    return VelmoraError::message("app-owned server log path changed during reservation");
  }
  return ok();
}

Status validate_exact_app_owned_server_log_path(const fs::path& project_root, std::string_view application_name,
                                                const fs::path& path) {
  std::error_code ec;
  fs::path root = fs::canonical(project_root, ec);
  if (ec) {
    return VelmoraError::message(fmt::format("cannot validate an app-owned IDE console log for `{}`: {}",
                                             project_root.native(), IoError::from_errno(ec.value()).text()));
  }
  if (!paths::is_absolute(path.native()))
    return VelmoraError::message("app-owned IDE console log path must be absolute");
  auto rest = paths::strip_prefix(path.native(), root.native());
  if (!rest) return VelmoraError::message("app-owned IDE console log path escaped the selected project");
  if (!is_app_owned_per_launch_log(paths::render(*rest))) {
    return VelmoraError::message("IDE console log is not an app-owned per-launch path");
  }
  auto launch_id = reservation_launch_id(path);
  if (!launch_id) return VelmoraError::message("IDE console log has an invalid app-owned reservation identity");
  if (path.native() != app_owned_server_log_file_for_launch(root, application_name, *launch_id).native()) {
    return VelmoraError::message(
        fmt::format("IDE console log is not reserved for exact Application `{}`", application_name));
  }
  struct stat st = TRY(platform::lstat_path(path));
  if (!S_ISREG(st.st_mode))
    return VelmoraError::message("app-owned IDE console log must be a regular non-symlink file");
  fs::path real = TRY(canonical_path(path));
  if (real.native() != path.native()) {
    return VelmoraError::message("app-owned IDE console log path changed during validation");
  }
  TRY(validate_reserved_app_owned_log_path(root, path));
  if (st.st_nlink != 1 || (st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid()) {
    return VelmoraError::message("app-owned IDE console log is not a private single-link 0600 file");
  }
  return ok();
}

}  // namespace velmora::app_owned_log
