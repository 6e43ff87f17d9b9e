/*
 * Loads a folder of SQL scripts into memory as checked, hashed records. prepare_sql_scripts drives
 * it: the folder is listed, the paths are sorted into run order, then each file is read through a
 * single descriptor and its text is scanned, and the first failure ends the whole load. Later
 * steps work on the bytes held in the records, so the hash and the checks describe the same
 * content. Matching the names against the known bundle list is a separate step,
 * validate_bundle_scripts, which the loader does not call.
 */
#include "sql_apply/bundle_scripts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "digest/sha256.hpp"
#include "paths/paths.hpp"
#include "platform/dir_stream.hpp"
#include "platform/file_status.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"

namespace velmora::sql_apply {

namespace fs = std::filesystem;

std::string_view bundle_word(SqlApplyBundle bundle) { return database::bundle::bundle_size_text(bundle); }

fs::path bundle_directory(const fs::path& project_root, SqlApplyBundle bundle) {
  return project_root / "sql_scripts" / (std::string(bundle_word(bundle)) + "_scripts");
}

// Leading zeros are harmless: "007_x.sql" gives 7. The bound is tested after each digit, so the
// 64-bit value never gets near wrapping; "4294967296" is refused at its last digit.
std::optional<std::uint32_t> leading_number(std::string_view name) {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(name[digits] - '0');
    if (value > 0xffffffffULL) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The result can differ from the name on disk when that is not valid UTF-8, so it serves for
// ordering, matching and messages, while files are opened by their path.
std::string script_file_name(const fs::path& path) {
  auto name = paths::file_name(path.native());
  return name ? text::lossy_utf8(*name) : std::string();
}

std::strong_ordering compare_script_paths(const fs::path& a, const fs::path& b) {
  const std::string name_a = script_file_name(a);
  const std::string name_b = script_file_name(b);
  const auto number_a = leading_number(name_a);
  const auto number_b = leading_number(name_b);
  // Numeric order puts "2_b.sql" before "10_a.sql", which plain text order would reverse. Equal
  // numbers fall through to the names, so "01_a.sql" comes before "1_a.sql".
  if (number_a && number_b && *number_a != *number_b) return *number_a <=> *number_b;
  // The cast to unsigned char makes bytes above 127 sort after ASCII whether or not char is
  // signed.
  auto lower = [](char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  const std::size_t common = std::min(name_a.size(), name_b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (lower(name_a[i]) != lower(name_b[i])) return lower(name_a[i]) <=> lower(name_b[i]);
  }
  return name_a.size() <=> name_b.size();
}

// The returned view points into the text passed in, so it must be used before that text is moved
// or destroyed.
std::optional<std::string_view> find_placeholder(std::string_view text) {
  // A failed match resumes at the next "<" after the failed one, so in "<<A1>" the first "<" is
  // rejected and "<A1>" is still found.
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    std::size_t i = at + 1;
    if (i >= text.size() || text[i] < 'A' || text[i] > 'Z') continue;
    ++i;
    while (i < text.size() && ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= '0' && text[i] <= '9') ||
                               text[i] == '_')) {
      ++i;
    }
    if (i < text.size() && text[i] == '>') return text.substr(at, i + 1 - at);
  }
  return std::nullopt;
}

std::optional<std::size_t> find_sqlcmd_client_command_line(std::string_view text) {
  std::size_t number = 0;
  // The number == 0 test lets empty text make one pass; afterwards text left empty by a final
  // newline ends the loop without counting an extra line. For "a\n:r x" the result is 2.
  while (!text.empty() || number == 0) {
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // This is a plain text search, so "$(" counts even inside a SQL comment or string literal.
    if (line.find("$(") != std::string_view::npos) return number;
    const auto first = line.find_first_not_of(" \t\r\f\v");
    if (first != std::string_view::npos) {
      const std::string_view rest = line.substr(first);
      if (rest.starts_with(':') || rest.starts_with("!!")) return number;
    }
    if (end == std::string_view::npos) break;
  }
  return std::nullopt;
}

namespace {

// fmt::runtime turns off the compile-time format check, so each caller must pass text whose
// placeholders fit the single name argument.
VelmoraError bundle_script_error(std::string_view format_text, std::string_view name) {
  return VelmoraError::message(fmt::format(fmt::runtime(format_text), name));
}

// Case is ignored, so "a.SQL" qualifies, while a file called just ".sql" has its only dot at
// position 0 and does not.
bool has_sql_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (extension.size() != 3) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(extension[0]) == 's' && lower(extension[1]) == 'q' && lower(extension[2]) == 'l';
}

// Only b's link count is tested here; the caller has already checked a's. Device and inode show
// that both results describe the same file.
bool same_script_file(const struct stat& a, const struct stat& b) {
  return b.st_nlink == 1 && a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size;
}

Result<std::vector<fs::path>> list_bundle_candidates(const fs::path& directory) {
  const platform::DirStream stream(::opendir(directory.c_str()));
  if (!stream) return IoError::last();
  DIR* dir = stream.get();
  std::vector<fs::path> candidates;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return IoError::last();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || !text::is_valid_utf8(name.substr(dot + 1)) || !has_sql_extension(name)) {
      continue;
    }
    const fs::path path = directory / name;
    auto st = TRY(platform::lstat_path(path));
    // The extension was tested first, so other entries are skipped whatever their type, but a
    // symlink or directory named like a script fails the whole listing instead of being left out
    // silently.
    if (!S_ISREG(st.st_mode)) return bundle_script_error("SQL script `{}` must be a regular non-symlink file", script_file_name(path));
    candidates.push_back(path);
    if (candidates.size() > kMaxBundleScripts) {
      return VelmoraError::message(fmt::format("SQL apply bundle exceeds the {}-script limit", kMaxBundleScripts));
    }
  }
  return candidates;
}

// The lstat result is the baseline: the opened descriptor must match it before and after the read,
// which ties the bytes to the file that passed the type, size and link checks.
Result<std::string> read_bundle_script(const fs::path& path, const std::string& name) {
  auto first = TRY(platform::lstat_path(path));
  if (!S_ISREG(first.st_mode) || static_cast<std::uint64_t>(first.st_size) > kMaxScriptBytes) {
    return bundle_script_error("SQL script `{}` is not a supported regular file or exceeds the size limit", name);
  }
  if (first.st_nlink != 1) return bundle_script_error("SQL script `{}` must not be hard-linked", name);
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return IoError::last();
  if (!same_script_file(first, TRY(platform::fstat_fd(fd.get())))) {
    return bundle_script_error("SQL script `{}` changed while it was opened", name);
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(first.st_size));
  char buffer[64 * 1024];
  while (bytes.size() <= kMaxScriptBytes) {
    // One byte beyond the limit may be read, so a file of exactly 16 MiB ends normally while one
    // that has grown past it reaches 16777217 bytes and is refused below.
    const std::size_t want = std::min<std::size_t>(sizeof buffer, kMaxScriptBytes + 1 - bytes.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kMaxScriptBytes) return bundle_script_error("SQL script `{}` exceeds the size limit", name);
  if (!same_script_file(first, TRY(platform::fstat_fd(fd.get())))) {
    return bundle_script_error("SQL script `{}` changed while it was read", name);
  }
  return bytes;
}

}  // namespace

Result<std::vector<PreparedSqlApplyScript>> prepare_sql_scripts(const fs::path& directory) {
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) {
    if (errno == ENOENT) return VelmoraError::MissingFile{directory};
    return IoError::last();
  }
  // lstat does not follow links, so a symlink to a directory also ends here as missing.
  if (!S_ISDIR(st.st_mode)) return VelmoraError::MissingFile{directory};
  auto candidates = TRY(list_bundle_candidates(directory));
  // Sorting comes before reading because readdir gives no useful order; it also makes the first
  // script reported as bad the earliest in run order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const fs::path& a, const fs::path& b) { return compare_script_paths(a, b) < 0; });
  if (candidates.empty()) return VelmoraError::message(fmt::format("no SQL scripts found in {}", directory.string()));

  std::vector<PreparedSqlApplyScript> scripts;
  std::uint64_t total = 0;
  for (const auto& path : candidates) {
    const std::string name = script_file_name(path);
    std::string bytes = TRY(read_bundle_script(path, name));
    total += bytes.size();
    // The total is checked after each file is read, so loading stops at the script that crosses
    // the limit rather than after the whole folder.
    if (total > kMaxBundleBytes) {
      return VelmoraError::message(fmt::format("SQL apply bundle exceeds the {} MiB total limit", kMaxBundleBytes >> 20));
    }
    if (!text::is_valid_utf8(bytes)) return bundle_script_error("SQL script `{}` must be valid UTF-8", name);
    if (auto token = find_placeholder(bytes)) {
      return VelmoraError::message(fmt::format("SQL script `{}` contains unresolved placeholder {}", name, *token));
    }
    // sqlcmd runs such lines itself (":!!" and "!!" as shell commands on this machine); no
    // generated script has one.
    if (auto line = find_sqlcmd_client_command_line(bytes)) {
      return VelmoraError::message(
          fmt::format("SQL script `{}` line {} holds a sqlcmd client command or variable", name, *line));
    }
    const auto size = static_cast<std::uint64_t>(bytes.size());
    // Braced initializers are evaluated left to right, so the hash is computed before the bytes
    // are moved into the record.
    scripts.push_back({name, digest::sha256_hex(bytes), size, std::move(bytes)});
  }
  return scripts;
}

// One forward pass suffices because position never goes back. With known files a, b, c, the names
// a, c pass; c, a fail because the search for a starts after c.
bool script_names_are_ordered_subset(SqlApplyBundle bundle, std::span<const std::string> names) {
  if (names.empty()) return false;
  const auto known = database::bundle::bundle_files(bundle);
  std::size_t position = 0;
  for (const auto& name : names) {
    while (position < known.size() && known[position].file_name != name) ++position;
    if (position == known.size()) return false;
    // Stepping past the match makes a repeated name fail unless the known list repeats it too.
    ++position;
  }
  return true;
}

// Only names are compared, so a bundle with some known files left out still passes, while an
// unknown name, a wrong order or an empty list is refused.
Status validate_bundle_scripts(SqlApplyBundle bundle, std::span<const PreparedSqlApplyScript> scripts) {
  std::vector<std::string> names;
  names.reserve(scripts.size());
  for (const auto& script : scripts) names.push_back(script.file_name);
  if (!script_names_are_ordered_subset(bundle, names)) {
    return VelmoraError::message(
        fmt::format("{} SQL bundle is not a non-empty ordered subset of known generated files", bundle_word(bundle)));
  }
  return ok();
}

}  // namespace velmora::sql_apply
