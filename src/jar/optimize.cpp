#include "jar/optimize.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>

#include "jar/invocations.hpp"
#include "jar/jar_tool.hpp"
#include "platform/read_file.hpp"
#include "platform/temp_root.hpp"
#include "text/text.hpp"

namespace velmora::jar {

namespace {

constexpr std::string_view kProperties[] = {"gw.pm.skipvalidation", "gw.pm.boost"};

bool exists_following_links(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_contained_relative(const std::filesystem::path& name) {
  if (name.empty() || name.is_absolute() || name.has_root_name()) return false;
  for (const auto& component : name) {
    if (component == "..") return false;
  }
  return true;
}

std::optional<std::string> class_name_of(std::string_view entry) {
  if (!entry.ends_with(".class")) return std::nullopt;
  std::string name(entry.substr(0, entry.size() - 6));
  for (char& c : name) {
    if (c == '/') c = '.';
  }
  return name;
}

std::vector<std::string> listed_entries(std::string_view output) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= output.size()) {
    const std::size_t end = output.find('\n', start);
    const std::string_view line = text::trim(output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty()) entries.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return entries;
}

Result<std::filesystem::path> make_workspace() {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  if (nanos < 0) return VelmoraError::message("system clock is set before 1970");
  std::error_code ec;
  const auto root = std::filesystem::canonical(platform::temporary_directory(), ec);
  if (ec) return VelmoraError::io_errno(ec.value());
  std::string pattern = (root / fmt::format("zedorizid-jar-inspect-{}-XXXXXX", nanos)).string();
  if (::mkdtemp(pattern.data()) == nullptr) return VelmoraError::io_last();
  return std::filesystem::path(pattern);
}

}  // namespace

std::optional<std::string> find_bytes_excerpt(std::string_view bytes, std::string_view needle) {
  const std::size_t at = bytes.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t begin = at > 80 ? at - 80 : 0;
  const std::size_t end = std::min(bytes.size(), at + needle.size() + 80);
  return text::lossy_utf8(bytes.substr(begin, end - begin));
}

Result<std::optional<std::filesystem::path>> find_zedorizid_jar(const std::filesystem::path& project_root) {
  const auto search = project_root / "repository" / "com" / "zedorizid";
  if (!exists_following_links(search)) return std::nullopt;
  std::uint64_t score = 0;
  std::optional<std::filesystem::path> best;
  TRY(walk_jars(search, score, best));
  return best;
}

std::optional<std::filesystem::path> guess_original_jar_path(const std::filesystem::path& project_root,
                                                             const std::filesystem::path& jar) {
  if (!jar.has_filename()) return std::nullopt;
  for (const auto& candidate :
       {project_root / jar.filename(), project_root / "repository" / "com" / "zedorizid" / jar.filename()}) {
    if (exists_following_links(candidate) && candidate.lexically_normal() != jar.lexically_normal()) return candidate;
  }
  return std::nullopt;
}

Result<std::filesystem::path> create_backup(const std::filesystem::path& jar) {
  if (!exists_following_links(jar)) return VelmoraError::MissingFile{jar};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  if (seconds < 0) return VelmoraError::message("system clock is set before 1970");
  std::filesystem::path backup = jar;
  backup.replace_extension(fmt::format("jar.bak.{}", seconds));
  std::error_code ec;
  std::filesystem::copy_file(jar, backup, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return VelmoraError::io_errno(ec.value());
  return backup;
}

Result<std::optional<JarComparisonReport>> compare_against_original(const JarOptimizationTarget& target) {
  if (!target.original_path) return std::nullopt;
  if (!exists_following_links(*target.original_path)) return VelmoraError::MissingFile{*target.original_path};
  const std::string original = TRY(platform::read_file_bytes(*target.original_path));
  const std::string current = TRY(platform::read_file_bytes(target.jar_path));
  return JarComparisonReport{*target.original_path, target.jar_path, original.size(), current.size(),
                             original == current};
}

Result<JarInspectionReport> inspect_jar(const JarOptimizationTarget& target) {
  if (!exists_following_links(target.jar_path)) return VelmoraError::MissingFile{target.jar_path};
  const TempWorkspace workspace(TRY(make_workspace()));
  const auto extracted = workspace.path() / "extracted";
  if (::mkdir(extracted.c_str(), 0700) != 0) return VelmoraError::io_last();
  const std::string jar_text = text::lossy_utf8(target.jar_path.string());
  JarInspectionReport report;
  report.target = target;
  const auto listing = TRY(run_jar("tf", jar_text, std::nullopt));
  report.entries = listed_entries(listing.stdout_text);
  TRY(run_jar("xf", jar_text, extracted));
  for (const auto& entry : report.entries) {
    const std::filesystem::path name(entry);
    if (!is_contained_relative(name)) continue;
    const auto file = extracted / name;
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string bytes = TRY(platform::read_file_bytes(file));
    for (const auto property : kProperties) {
      if (auto excerpt = find_bytes_excerpt(bytes, property)) {
        report.matches.push_back({entry, class_name_of(entry), std::string(property), std::move(*excerpt)});
      }
    }
  }
  report.backup_path = TRY(create_backup(target.jar_path));
  report.comparison = TRY(compare_against_original(target));
  return report;
}

Status optimize(const std::filesystem::path& project_root) {
  const auto jar = TRY(find_zedorizid_jar(project_root));
  if (!jar) return VelmoraError::message("no Zedorizid jar found under repository/com/zedorizid");
  const JarOptimizationTarget target{*jar, guess_original_jar_path(project_root, *jar)};
  const JarInspectionReport plan = TRY(inspect_jar(target));
  (void)plan;
  return mutation_hook_not_implemented();
}

}  // namespace velmora::jar
