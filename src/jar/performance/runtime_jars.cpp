#include "jar/performance/runtime_jars.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>

#include "confined_fs/read.hpp"
#include "digest/sha256.hpp"
#include "jar/runtime_jar_location.hpp"
#include "jar/zip_archive.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::jar::performance {

namespace {

constexpr std::uint64_t kEntryLimit = 67108864;
constexpr std::uint64_t kTotalLimit = 1073741824;
constexpr std::string_view kLabel = "native optimization archive";

struct Coordinate {
  std::string_view key;
  std::string_view directory;
  std::string_view artifact;
};
constexpr std::array<Coordinate, 5> kCoordinates = {{{"pl", "com/zedorizid/pl/pl", "pl"},
                                                     {"api", "org/gosu-lang/gosu/gosu-core-api", "gosu-core-api"},
                                                     {"core", "org/gosu-lang/gosu/gosu-core", "gosu-core"},
                                                     {"util", "com/zedorizid/pl/pl-util", "pl-util"},
                                                     {"commons-lang3", "org/apache/commons/commons-lang3", "commons-lang3"}}};

VelmoraError unsafe_archive() { return VelmoraError::message("Unsafe, duplicate, signed or multi-release runtime JAR"); }

bool signature_name(std::string_view name) {
  const std::string up = text::ascii_upper(name);
  return up.size() > 8 && up.starts_with("META-INF/") &&
         (up.ends_with(".SF") || up.ends_with(".RSA") || up.ends_with(".DSA") || up.ends_with(".EC"));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool starts_with_path(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (const auto& component : prefix) {
    if (p == path.end() || *p != component) return false;
    ++p;
  }
  return true;
}

Result<std::filesystem::path> locate_coordinate(const std::filesystem::path& root, const Coordinate& coordinate) {
  const auto directory = root / "repository" / std::string(coordinate.directory);
  TRY(path_within(root, directory));
  const auto module_dir = root / "modules" / "configuration";
  const auto module = TRY(confined_fs::read_optional_with_policy(root, module_dir / "configuration.iml",
                                                                 {8388608, false}, kLabel));
  const std::string prefix = std::string(coordinate.artifact) + "-";
  if (module) {
    if (!text::is_valid_utf8(*module)) return VelmoraError::message("Invalid module classpath encoding");
    auto document = xml_metadata::parse(*module);
    if (!document) return VelmoraError(XmlError{document.error().text()});
    std::set<std::filesystem::path> candidates;
    for (const auto node : document->root().descendants()) {
      if (!node.is_element() || node.tag_name() != "CLASSES") continue;
      for (const auto child : node.descendants()) {
        if (!child.is_element()) continue;
        const auto url = child.attribute("url");
        if (!url || url->size() <= 7 || !url->starts_with("jar://") || !url->ends_with("!/")) continue;
        std::string path(url->substr(6, url->size() - 8));
        replace_all(path, "$MODULE_DIR$", module_dir.string());
        replace_all(path, "$PROJECT_DIR$", root.string());
        const auto normal = std::filesystem::path(path).lexically_normal();
        if (starts_with_path(normal, directory) && normal.filename().string().starts_with(prefix)) {
          TRY(path_within(root, normal));
          candidates.insert(normal);
        }
      }
    }
    if (candidates.size() == 1) return *candidates.begin();
    if (candidates.size() > 1) {
      return VelmoraError::message(fmt::format("Ambiguous active {} runtime JAR", coordinate.artifact));
    }
  }
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return VelmoraError::io_errno(ec.value());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return VelmoraError::io_errno(ec.value());
    const auto type = it->symlink_status(ec);
    if (ec) return VelmoraError::io_errno(ec.value());
    if (std::filesystem::is_symlink(type)) return VelmoraError::message("Runtime coordinate contains a symlink");
    const std::string version = it->path().filename().string();
    if (!std::filesystem::is_directory(type) || !text::is_valid_utf8(version)) continue;
    const auto jar = it->path() / (std::string(coordinate.artifact) + "-" + version + ".jar");
    struct stat st{};
    if (::lstat(jar.c_str(), &st) != 0) continue;
    TRY(path_within(root, jar));
    found.push_back(jar);
  }
  if (found.size() != 1) {
    return VelmoraError::message(fmt::format("No unambiguous active {} runtime JAR", coordinate.artifact));
  }
  return found.front();
}

Result<Jar> load_one(const std::filesystem::path& root, const std::string& key, const std::vector<Unit>& units,
                     bool all_entries) {
  std::filesystem::path path;
  if (key == "pc") {
    const auto jar = TRY(find_productmodel_verification_jar(root));
    if (!jar) return VelmoraError::message("PolicyCenter runtime JAR is unavailable");
    TRY(path_within(root, *jar));
    path = *jar;
  } else {
    const Coordinate* coordinate = nullptr;
    for (const auto& c : kCoordinates) {
      if (c.key == key) coordinate = &c;
    }
    if (!coordinate) return VelmoraError::message(fmt::format("Unknown runtime artifact {}", key));
    path = TRY(locate_coordinate(root, *coordinate));
  }
  auto bytes = TRY(confined_fs::read_optional_with_policy(root, path, {kTotalLimit, false}, kLabel));
  if (!bytes) return VelmoraError::message("Runtime JAR disappeared");
  std::optional<std::set<std::string>> names;
  if (!all_entries) {
    names.emplace();
    for (const auto& unit : units) {
      for (const auto& variant : unit.variants) {
        for (const auto& entry : variant.entries) {
          if (entry.jar == key) names->insert(entry.name);
        }
        for (const auto& requirement : variant.requires_) {
          if (requirement.jar == key) names->insert(requirement.name);
        }
      }
    }
  }
  auto entries = TRY(archive_selected_entries(*bytes, names));
  return Jar{path, std::move(*bytes), std::move(entries)};
}

}  // namespace

std::string hash(std::string_view bytes) { return digest::sha256_hex(bytes); }

Status path_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto p = path.begin();
  for (const auto& component : root) {
    if (p == path.end() || *p != component) return VelmoraError::message("Runtime JAR escaped project root");
    ++p;
  }
  std::filesystem::path current = root;
  for (; p != path.end(); ++p) {
    if (*p == "." || *p == ".." || p->empty() || p->has_root_directory() || p->has_root_name()) {
      return VelmoraError::message("Unsafe runtime JAR path");
    }
    current /= *p;
    struct stat st{};
    if (::lstat(current.c_str(), &st) != 0) return VelmoraError::io_last();
    if (S_ISLNK(st.st_mode)) return VelmoraError::message("Runtime JAR path contains a symlink");
  }
  return ok();
}

Result<std::map<std::string, std::string>> archive_selected_entries(std::string_view bytes,
                                                                    const std::optional<std::set<std::string>>& names) {
  const ZipArchive archive = TRY(ZipArchive::open(bytes));
  std::set<std::string> seen;
  std::map<std::string, std::string> out;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < archive.size(); ++i) {
    const ZipEntryStat stat = TRY(archive.stat(i));
    const std::string& name = stat.name;
    const bool versioned = name.size() > 17 && name.starts_with("META-INF/versions/") && !stat.is_directory &&
                           !name.ends_with("/module-info.class");
    if (!valid_name(name) || !seen.insert(name).second || versioned || signature_name(name)) return unsafe_archive();
    if (__builtin_add_overflow(total, stat.size, &total)) return VelmoraError::message("Runtime JAR is too large");
    if (stat.size > kEntryLimit || total > kTotalLimit) {
      return VelmoraError::message("Expanded runtime JAR exceeds limit");
    }
    if (names && !names->contains(name)) continue;
    std::string content = TRY(archive.read(i, stat.size + 1));
    if (content.size() != stat.size) return VelmoraError::message("Invalid runtime JAR entry size");
    out.emplace(name, std::move(content));
  }
  return out;
}

Result<std::string> rebuild(std::string_view source, const std::map<std::string, std::string>& desired) {
  const ZipArchive archive = TRY(ZipArchive::open(source));
  std::set<std::string> seen;
  std::vector<ZipArchive::Replacement> replacements;
  std::vector<std::uint64_t> dropped;
  for (std::uint64_t i = 0; i < archive.size(); ++i) {
    const ZipEntryStat stat = TRY(archive.stat(i));
    seen.insert(stat.name);
    const auto wanted = desired.find(stat.name);
    if (wanted == desired.end()) {
      dropped.push_back(i);
      continue;
    }
    if (TRY(archive.read(i, UINT64_MAX)) == wanted->second) continue;
    replacements.push_back(
        {i, ZipWrite{wanted->second, stat.method, stat.unix_mode ? (*stat.unix_mode & 0777) : 0644u, stat.mtime}});
  }
  std::vector<ZipArchive::Addition> added;
  for (const auto& [name, bytes] : desired) {
    if (!seen.contains(name)) added.push_back({name, ZipWrite{bytes, 8, 0644, std::nullopt}});
  }
  std::string rebuilt = TRY(ZipArchive::rebuild(source, replacements, added, dropped));
  if (TRY(archive_selected_entries(rebuilt, std::nullopt)) != desired) {
    return VelmoraError::message("Native optimization archive verification failed");
  }
  return rebuilt;
}

LoadedJars load_jars(const std::filesystem::path& root, const std::vector<Unit>& units, bool all_entries) {
  std::set<std::string> keys;
  for (const auto& unit : units) {
    for (const auto& variant : unit.variants) {
      for (const auto& entry : variant.entries) keys.insert(entry.jar);
      for (const auto& requirement : variant.requires_) keys.insert(requirement.jar);
    }
  }
  LoadedJars loaded;
  for (const auto& key : keys) {
    auto jar = load_one(root, key, units, all_entries);
    if (jar) {
      loaded.located.emplace(key, std::move(*jar));
    } else {
      loaded.failures.emplace(key, jar.error().text());
    }
  }
  return loaded;
}

}  // namespace velmora::jar::performance
