#include "jar/jar_entries.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "confined_fs/replace.hpp"
#include "platform/fs.hpp"
#include "platform/read_file.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::jar {

namespace {

std::string upper(std::string_view s) { return text::ascii_upper(s); }

bool is_signature_entry(std::string_view name) {
  const std::string up = upper(name);
  if (up.size() <= 8 || !up.starts_with("META-INF/")) return false;
  return up.ends_with(".SF") || up.ends_with(".RSA") || up.ends_with(".DSA") || up.ends_with(".EC");
}

Result<std::optional<struct stat>> lstat_optional(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return VelmoraError::io_last();
  }
  return st;
}

}  // namespace

Result<std::string> read_required_jar_entry(const ZipArchive& archive, const std::filesystem::path& jar,
                                            std::string_view entry) {
  const auto found = TRY(archive.locate_all(entry));
  if (found.empty()) return VelmoraError::MissingFile{jar / std::string(entry)};
  const auto stat = TRY(archive.stat(found.front()));
  const auto bound = [&] {
    return VelmoraError::message(fmt::format("JAR class `{}` exceeds the 8 MiB inspection bound", entry));
  };
  if (stat.size > kJarEntryInspectionBound) return bound();
  std::string bytes = TRY(archive.read(found.front(), kJarEntryInspectionBound + 1));
  if (bytes.size() > kJarEntryInspectionBound) return bound();
  return bytes;
}

Status reject_signed_jar(const ZipArchive& archive, const std::filesystem::path& jar) {
  for (std::uint64_t i = 0; i < archive.size(); ++i) {
    const std::string name = TRY(archive.name(i));
    if (is_signature_entry(name)) {
      return VelmoraError::message(fmt::format(
          "refusing to patch signed Zedorizid jar `{}` because signature entry `{}` is present", jar.string(), name));
    }
  }
  return ok();
}

Result<std::string> read_jar_bytes(const std::filesystem::path& jar, std::uint64_t limit) {
  platform::UniqueFd fd(::open(jar.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return VelmoraError::io_last();
  return platform::read_descriptor_bytes(fd.get(), limit);
}

Status replace_jar_bytes_if_unchanged(const std::filesystem::path& jar, std::string_view expected,
                                      std::string_view replacement) {
  if (!jar.has_parent_path() || jar.parent_path().empty() || !jar.has_filename()) {
    return VelmoraError::message(fmt::format("cannot replace JAR `{}` without a parent directory", jar.string()));
  }
  return confined_fs::compare_replace(jar.parent_path(), jar, expected, replacement,
                                      std::max(expected.size(), replacement.size()), false,
                                      "committing the managed Fast Server Mode JAR");
}

Result<std::string> rewrite_jar_entries(const std::filesystem::path& jar,
                                        const std::map<std::string, std::string>& replacements,
                                        const std::optional<std::pair<std::string, std::string>>& added,
                                        std::string_view snapshot, std::string_view expected) {
  const auto st = TRY(lstat_optional(jar));
  if (!st || !S_ISREG(st->st_mode)) {
    if (!st) return VelmoraError::io_errno(ENOENT);
    return VelmoraError::message(fmt::format("Zedorizid jar `{}` must be a plain file", jar.string()));
  }
  if (replacements.empty()) return VelmoraError::message("refusing to rewrite a Zedorizid jar without changed entries");
  const std::string current = TRY(read_jar_bytes(jar, std::max<std::uint64_t>(expected.size(), 1)));
  if (current != expected) {
    return VelmoraError::message(fmt::format(
        "refusing to rewrite `{}` because it no longer matches the analyzed JAR snapshot", jar.string()));
  }
  const ZipArchive archive = TRY(ZipArchive::open(snapshot));
  TRY(reject_signed_jar(archive, jar));
  std::map<std::string, std::vector<std::uint64_t>> indices;
  for (std::uint64_t i = 0; i < archive.size(); ++i) {
    std::string name = TRY(archive.name(i));
    if (name.starts_with("META-INF/versions/")) {
      return VelmoraError::message(fmt::format("refusing to rewrite multi-release Zedorizid jar `{}`", jar.string()));
    }
    indices[std::move(name)].push_back(i);
  }
  for (const auto& [name, at] : indices) {
    if (at.size() > 1) {
      return VelmoraError::message(fmt::format("refusing to rewrite Zedorizid jar `{}` because it contains {} `{}` entries",
                                               jar.string(), at.size(), name));
    }
  }
  std::vector<ZipArchive::Replacement> writes;
  for (const auto& [name, bytes] : replacements) {
    const auto found = indices.find(name);
    if (found == indices.end() || found->second.size() != 1) {
      return VelmoraError::message(
          fmt::format("Zedorizid jar `{}` must contain exactly one `{}` entry", jar.string(), name));
    }
    const auto stat = TRY(archive.stat(found->second.front()));
    writes.push_back({found->second.front(),
                      ZipWrite{bytes, stat.method, stat.unix_mode ? (*stat.unix_mode & 0777) : 0644u, stat.mtime}});
  }
  std::vector<ZipArchive::Addition> additions;
  if (added) {
    if (indices.contains(added->first)) {
      return VelmoraError::message(fmt::format("refusing to add `{}` to `{}` because that entry already exists",
                                               added->first, jar.string()));
    }
    additions.push_back({added->first, ZipWrite{added->second, 8, 0644, std::nullopt}});
  }
  if (writes.size() != replacements.size()) {
    return VelmoraError::message(
        fmt::format("Fast Server Mode rewrite for `{}` did not replace every analyzed entry", jar.string()));
  }
  std::string rebuilt = TRY(ZipArchive::rebuild(snapshot, writes, additions));
  TRY(replace_jar_bytes_if_unchanged(jar, expected, rebuilt));
  return rebuilt;
}

Result<bool> zip_entry_bytes_equal(const ZipArchive& a, std::uint64_t a_index, const ZipArchive& b,
                                   std::uint64_t b_index) {
  // Entries of the JARs compared here are bounded by the archives held in memory.
  const std::string left = TRY(a.read(a_index, UINT64_MAX));
  const std::string right = TRY(b.read(b_index, UINT64_MAX));
  return left == right;
}

Result<std::filesystem::path> temporary_sibling_path(const std::filesystem::path& path, std::string_view purpose) {
  const auto parent = path.parent_path();
  if (parent.empty() || !path.has_filename() || path == path.root_path()) {
    return VelmoraError::message(
        fmt::format("cannot create temporary sibling for `{}` without a parent directory", path.string()));
  }
  std::string name = path.filename().string();
  if (!text::is_valid_utf8(name)) name = "zedorizid.jar";
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  if (nanos < 0) return VelmoraError::message("system clock is set before 1970");
  return parent / fmt::format(".{}.{}.{}.{}.tmp", name, purpose, ::getpid(), nanos);
}

Status ensure_plain_file(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return VelmoraError::io_last();
  if (!S_ISREG(st.st_mode)) {
    return VelmoraError::message(
        fmt::format("PolicyCenter typeloader companion jar `{}` must be a plain file", path.string()));
  }
  return ok();
}

Result<bool> ensure_absent_or_plain_file(const std::filesystem::path& path, std::string_view role) {
  const auto st = TRY(lstat_optional(path));
  if (!st) return false;
  if (!S_ISREG(st->st_mode)) {
    return VelmoraError::message(fmt::format("{} `{}` must be absent or a plain file", role, path.string()));
  }
  return true;
}

Status copy_plain_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                                  bool replace_existing) {
  const auto source_stat = TRY(lstat_optional(source));
  if (!source_stat || !S_ISREG(source_stat->st_mode)) {
    return VelmoraError::message(fmt::format("atomic copy source `{}` must be a plain file", source.string()));
  }
  const bool exists = TRY(ensure_absent_or_plain_file(target, "atomic copy target"));
  if (exists && !replace_existing) {
    return VelmoraError::message(
        fmt::format("refusing to replace existing atomic copy target `{}`", target.string()));
  }
  const auto copy = TRY(temporary_sibling_path(target, "copy"));
  const auto copied = [&]() -> Status {
    const std::string bytes = TRY(read_jar_bytes(source, UINT64_MAX - 1));
    platform::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return VelmoraError::io_last();
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(out.get(), bytes.data() + written, bytes.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return VelmoraError::io_last();
      }
      written += static_cast<std::size_t>(n);
    }
    TRY(platform::flush_to_storage(out.get()));
    struct stat now{};
    if (::lstat(source.c_str(), &now) == 0 && ::fchmod(out.get(), now.st_mode & 07777) != 0) {
      return VelmoraError::io_last();
    }
    if (::rename(copy.c_str(), target.c_str()) != 0) return VelmoraError::io_last();
    return ok();
  }();
  if (!copied) ::unlink(copy.c_str());
  return copied;
}

std::string display_entry_names(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace velmora::jar
