/*
 * Turns the entries below one plug-ins root into catalog candidates. scan_plugin_directory lists
 * and sorts the root, then hands a directory to read_directory_plugin and a JAR to
 * read_plugin_archive_with_lookup; each reads a descriptor and an icon and gives them to
 * parse_plugin_descriptor_parts. What comes back goes through merge, which settles duplicate ids.
 * The catalog and the warnings list belong to the caller and are only added to or updated, so
 * several roots can be scanned into the same pair.
 */
#include "ide_plugins/plugin_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "ide_plugins/bounded_file.hpp"
#include "ide_plugins/descriptor.hpp"
#include "paths/display.hpp"
#include "text/base64url.hpp"
#include "text/text.hpp"

namespace velmora::ide_plugins {
namespace {

constexpr std::string_view kDescriptorEntry = "META-INF/plugin.xml";

// Only the text after the last dot counts: "a.JAR" passes, "a.jar.bak" and a bare "jar" do not.
bool has_jar_extension(const std::filesystem::path& path) {
  const auto name = path.filename().native();
  const auto dot = name.rfind('.');
  return dot != std::string::npos && text::ascii_iequals(std::string_view(name).substr(dot + 1), "jar");
}

std::string_view media_type_of(std::string_view name) { return name.ends_with(".svg") ? "image/svg+xml" : "image/png"; }

IdePluginIcon make_icon(std::string_view name, const std::string& bytes) {
  return IdePluginIcon{std::string(media_type_of(name)), text::base64_encode(bytes)};
}

// The directory's entries, or the errno of a failed open.
Result<std::vector<std::filesystem::path>> list_directory(const std::filesystem::path& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return VelmoraError::io_last();
  std::vector<std::filesystem::path> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;  // an entry that can't be read ends the listing like its end
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    entries.push_back(directory / name);
  }
  ::closedir(dir);
  return entries;
}

// Candidates merge by id: the first one stays, except that a profile plug-in replaces an IDE's.
void merge(CatalogMap& catalog, PluginCandidate candidate) {
  // Dropped before the insert, so that it can't occupy an id a visible plug-in also uses.
  if (candidate.implementation_detail) return;
  // The map gets a copy, which leaves the candidate whole for the move below when the id is
  // already taken.
  auto [it, inserted] = catalog.try_emplace(candidate.record.id, candidate);
  if (inserted) return;
  // Any other clash keeps the entry that is there. Bundled against User therefore ends the same
  // whichever root is scanned first, while two plug-ins of one source depend on scan order.
  if (it->second.record.source == PluginSource::Bundled && candidate.record.source == PluginSource::User) {
    it->second = std::move(candidate);
  }
}

// Uses stat, so a descriptor that is a link to a regular file counts, and a dangling link does
// not.
bool is_file_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Tries the loose descriptors first and the JARs after them; the first candidate that parses is
// the result. A loose descriptor that can't be read or parsed costs a warning and the search goes
// on, so one plug-in may leave warnings and still be found.
std::optional<PluginCandidate> read_directory_plugin(const std::filesystem::path& directory, PluginSource source,
                                                     std::vector<std::string>& warnings) {
  for (const char* descriptor_name : {"META-INF/plugin.xml", "plugin.xml"}) {
    const auto descriptor_path = directory / descriptor_name;
    if (!is_file_following_links(descriptor_path)) continue;
    auto descriptor = read_bounded_file(descriptor_path, kMaxDescriptorBytes, "plugin descriptor");
    if (!descriptor) {
      push_warning(warnings,
                   fmt::format("Could not read {}: {}", paths::display(descriptor_path), descriptor.error().text()));
      continue;
    }
    std::optional<IdePluginIcon> icon;
    for (const char* icon_name :
         {"META-INF/pluginIcon.svg", "META-INF/pluginIcon.png", "pluginIcon.svg", "pluginIcon.png"}) {
      // A missing, oversized or unreadable icon is passed over without a warning, and the next
      // name is tried.
      auto bytes = read_bounded_file(directory / icon_name, kMaxIconBytes, "plugin icon");
      if (!bytes) continue;
      icon = make_icon(icon_name, *bytes);
      break;
    }
    // No included parts are passed here, so a loose descriptor has to parse on its own text.
    auto candidate = parse_plugin_descriptor_parts(*descriptor, {}, source, std::move(icon));
    if (candidate) return std::move(*candidate);
    push_warning(warnings,
                 fmt::format("Could not read {}: {}", paths::display(descriptor_path), candidate.error().text()));
  }

  // JARs of the directory and of its "lib" form one list. Paths sort component by component, so
  // a.jar comes before lib/x.jar, and that before z.jar.
  std::vector<std::filesystem::path> jars;
  collect_direct_jars(directory, jars);
  collect_direct_jars(directory / "lib", jars);
  std::sort(jars.begin(), jars.end());
  jars.erase(std::unique(jars.begin(), jars.end()), jars.end());
  // Cut after sorting, so the same JARs are kept on each run: of 300, the last 44 in path order
  // are dropped.
  if (jars.size() > kMaxDirectoryJars) {
    push_warning(warnings,
                 fmt::format("Plugin directory {} contains more than {} JARs; the remainder was not inspected",
                             paths::display(directory), kMaxDirectoryJars));
    jars.resize(kMaxDirectoryJars);
  }
  for (const auto& jar : jars) {
    // The whole list serves as lookup, because a descriptor in one JAR may include a part stored
    // in a neighbour. The first JAR that gives a candidate ends the search.
    if (auto candidate = read_plugin_archive_with_lookup(jar, jars, source, warnings)) return candidate;
  }
  return std::nullopt;
}

// The included parts in resolution order: a stack of names, each visited once, each taken from
// the first JAR of the lookup list that has it.
Result<std::vector<std::string>> resolve_includes(const std::vector<std::string>& listed,
                                                  const std::vector<std::filesystem::path>& lookup) {
  // Taking names from the back makes the walk depth-first from the last name: with a and b listed,
  // and b including c, the parts come out as b, c, a.
  std::vector<std::string> stack(listed.begin(), listed.end());  // the last name on top
  std::set<std::string> visited;
  std::vector<std::string> parts;
  while (!stack.empty()) {
    auto name = std::move(stack.back());
    stack.pop_back();
    // A name seen before is skipped, which also ends include cycles.
    if (!visited.insert(name).second) continue;
    // Counts distinct names, found or not, so the 65th one fails the whole resolution.
    if (visited.size() > kMaxIncludes) {
      return VelmoraError::message(fmt::format("plugin descriptor contains more than {} includes", kMaxIncludes));
    }
    for (const auto& jar : lookup) {
      // An error from any JAR searched on the way fails the resolution, even if a later JAR has
      // the part. A name that no JAR holds is left out without an error.
      const auto archive = TRY(open_zip_file(jar));
      auto part = TRY(read_zip_entry(archive, name, kMaxDescriptorBytes));
      if (!part) continue;
      const auto nested = TRY(descriptor_include_entries(*part));
      stack.insert(stack.end(), nested.begin(), nested.end());
      parts.push_back(std::move(*part));
      break;
    }
  }
  return parts;
}

}  // namespace

Result<ZipArchive> open_zip_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. The descriptor's
  // ownership then moves into the archive.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return VelmoraError::io_last();
  return ZipArchive::open(std::move(fd));
}

void collect_direct_jars(const std::filesystem::path& directory, std::vector<std::filesystem::path>& jars) {
  auto entries = list_directory(directory);
  if (!entries) return;
  for (auto& path : *entries) {
    struct stat st {};
    // lstat looks at the entry itself, so a linked JAR is left out. Entries arrive in directory
    // order, and callers that need a stable order must sort.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && has_jar_extension(path)) {
      jars.push_back(std::move(path));
    }
  }
}

// Parses the descriptor alone first and resolves its includes only if that fails, so the lookup
// JARs stay unopened for a self-contained plug-in.
std::optional<PluginCandidate> read_plugin_archive_with_lookup(const std::filesystem::path& jar,
                                                               const std::vector<std::filesystem::path>& lookup,
                                                               PluginSource source,
                                                               std::vector<std::string>& warnings) {
  const auto shown = paths::display(jar);
  platform::UniqueFd fd(::open(jar.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    push_warning(warnings, fmt::format("Could not open plugin JAR {}: {}", shown, IoError::last().text()));
    return std::nullopt;
  }
  auto archive = ZipArchive::open(std::move(fd));
  if (!archive) {
    // Prefers the text of the wrapped inner error, when there is one, to that of the outer error.
    const auto inner = archive.error().source();
    const std::string reason =
        inner ? std::visit([](const auto& e) { return std::string(e.text()); }, *inner) : archive.error().text();
    push_warning(warnings, fmt::format("Could not inspect plugin JAR {}: {}", shown, reason));
    return std::nullopt;
  }
  auto descriptor = read_zip_entry(*archive, kDescriptorEntry, kMaxDescriptorBytes);
  if (!descriptor) {
    push_warning(warnings, fmt::format("Could not read descriptor from {}: {}", shown, descriptor.error().text()));
    return std::nullopt;
  }
  // The read worked but the entry is absent, which is different from the failed read above.
  if (!*descriptor) return std::nullopt;

  std::optional<IdePluginIcon> icon;
  for (const char* icon_name : {"META-INF/pluginIcon.svg", "META-INF/pluginIcon.png"}) {
    auto bytes = read_zip_entry(*archive, icon_name, kMaxIconBytes);
    // A failed read ends the icon search, so a broken SVG does not fall back to the PNG; only an
    // absent SVG does. The plug-in itself is still read, without an icon.
    if (!bytes) {
      push_warning(warnings, fmt::format("Could not read icon from {}: {}", shown, bytes.error().text()));
      break;
    }
    if (*bytes) {
      icon = make_icon(icon_name, **bytes);
      break;
    }
  }

  // The icon is copied here because the second attempt below may still need it.
  auto first = parse_plugin_descriptor_parts(**descriptor, {}, source, icon);
  if (first) return std::move(*first);

  auto listed = descriptor_include_entries(**descriptor);
  if (!listed) {
    push_warning(warnings,
                 fmt::format("Could not resolve descriptor includes from {}: {}", shown, listed.error().text()));
    return std::nullopt;
  }
  auto parts = resolve_includes(*listed, lookup);
  if (!parts) {
    push_warning(warnings,
                 fmt::format("Could not resolve descriptor includes from {}: {}", shown, parts.error().text()));
    return std::nullopt;
  }
  // With no parts found, a second parse would get the same input, so the first error is reported
  // instead.
  if (parts->empty()) {
    push_warning(warnings, fmt::format("Could not parse descriptor from {}: {}", shown, first.error().text()));
    return std::nullopt;
  }
  auto second = parse_plugin_descriptor_parts(**descriptor, *parts, source, std::move(icon));
  if (!second) {
    push_warning(warnings, fmt::format("Could not parse descriptor from {}: {}", shown, second.error().text()));
    return std::nullopt;
  }
  return std::move(*second);
}

Status scan_plugin_directory(const std::filesystem::path& root, PluginSource source, CatalogMap& catalog,
                             std::vector<std::string>& warnings) {
  struct stat st {};
  // stat follows links, so a dangling link ends here like a missing root. The lstat after it sees
  // the link itself, which then fails the directory test.
  if (::stat(root.c_str(), &st) != 0) return ok();
  if (::lstat(root.c_str(), &st) != 0) return VelmoraError::io_last();
  if (!S_ISDIR(st.st_mode)) {
    push_warning(warnings, fmt::format("Skipped non-directory plugin root {}", paths::display(root)));
    return ok();
  }
  auto entries = TRY(list_directory(root));
  // The order matters beyond the cut below: merge keeps the first of two plug-ins with the same id
  // and source, so sorting makes the winner repeatable.
  std::sort(entries.begin(), entries.end());
  if (entries.size() > kMaxRootEntries) {
    push_warning(warnings, fmt::format("Plugin root {} contains more than {} entries; the remainder was not inspected",
                                       paths::display(root), kMaxRootEntries));
    entries.resize(kMaxRootEntries);
  }
  for (const auto& entry : entries) {
    if (::lstat(entry.c_str(), &st) != 0) {
      push_warning(warnings,
                   fmt::format("Could not inspect plugin entry {}: {}", paths::display(entry), IoError::last().text()));
      continue;
    }
    std::optional<PluginCandidate> candidate;
    if (S_ISLNK(st.st_mode)) {
      push_warning(warnings, fmt::format("Skipped symlinked plugin entry {}", paths::display(entry)));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      candidate = read_directory_plugin(entry, source, warnings);
    } else if (S_ISREG(st.st_mode) && has_jar_extension(entry)) {
      // A single JAR is its own lookup list, so its includes can come only from its own entries.
      candidate = read_plugin_archive_with_lookup(entry, {entry}, source, warnings);
    }
    // Still empty for plain files without the JAR extension and for special files, which are
    // passed over without a warning.
    if (candidate) merge(catalog, std::move(*candidate));
  }
  return ok();
}

}  // namespace velmora::ide_plugins
