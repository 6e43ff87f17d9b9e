// The plug-in phase of the Studio profile scan: what the Studio plug-in archives kept in the
// project tree say about the IntelliJ builds they fit. Every archive whose name matches leaves
// exactly one accepted hint; nothing here fails.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "ide_runtime/launch_profile.hpp"
#include "ide_runtime/metadata_inputs.hpp"
#include "ide_runtime/text_lines.hpp"
#include "paths/display.hpp"
#include "platform/libarchive.hpp"
#include "platform/unique_fd.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::ide_runtime {
namespace {

// Paths are relative to the project root and visited in this order, so the order here is also the
// order in which hints reach the profile.
constexpr std::array<std::string_view, 4> kLibraryDirectories = {
    "studio/plugins/ij-studio/lib",
    "studio/plugins/ij-gosu/lib",
    "studio/configstudio/idea-gosu-plugin/lib",
    "studio/configstudio/pc-ij-studio/lib",
};
// Searched as substrings of the lower-cased file name, so these words must stay lower case:
// "IJ-Gosu-1.4.jar" matches through "ij-gosu".
constexpr std::array<std::string_view, 4> kArchiveNameWords = {"ij-studio", "ij-gosu", "idea-gosu-plugin",
                                                               "pc-ij-studio"};
// Compared byte for byte with the entry path in the archive; a different case or a leading "./"
// does not match.
constexpr std::string_view kDescriptorEntry = "META-INF/plugin.xml";
constexpr std::string_view kManifestEntry = "META-INF/MANIFEST.MF";

// Carries the function table because libarchive is called through pointers here, not linked names.
// The table must outlive each handle that this deleter frees.
struct ArchiveFree {
  const platform::LibArchive* api;
  void operator()(archive* a) const noexcept { api->read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// One metadata entry of an archive: not there, read as UTF-8 text, or present but unusable
// (a read failure, invalid UTF-8, or larger than the bound).
struct EntryText {
  // `missing` also means "not read yet" while the archive is walked. `failed` is kept apart from
  // it because a failed descriptor rules out the manifest, while a missing one does not.
  enum class State { missing, text, failed } state = State::missing;
  std::string text;
};

// Reads the current entry's data whole, refusing more than the bound.
EntryText read_entry(const platform::LibArchive& api, archive* a) {
  // Starts as failed, so each early return below reports an unusable entry; only the end of the
  // function turns it into text.
  EntryText out{EntryText::State::failed, {}};
  std::array<char, 65'536> buffer{};
  std::string data;
  while (true) {
    const auto got = api.read_data(a, buffer.data(), buffer.size());
    if (got < 0) return out;
    if (got == 0) break;
    // Tested before the append, so the text in memory never grows past the bound. An entry of
    // exactly the bound is still accepted.
    if (data.size() + static_cast<std::size_t>(got) > kMaxPluginMetadataEntryBytes) return out;
    data.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (!text::is_valid_utf8(data)) return out;
  out.state = EntryText::State::text;
  out.text = std::move(data);
  return out;
}

struct ArchiveMetadata {
  EntryText descriptor;
  EntryText manifest;
};

// The descriptor and manifest of a ZIP archive; nothing when the file cannot be opened or read
// as a ZIP archive, or libarchive is not there to read it.
std::optional<ArchiveMetadata> read_archive_metadata(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
  // waiting if the path has become a FIFO since it was listed.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  // Checks the open descriptor and not the path, so the file tested here is the one libarchive
  // reads.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  const auto library = platform::libarchive();
  if (!library) return std::nullopt;
  const auto& api = **library;
  // Declared after `fd`, so it is destroyed first: the archive handle is released while its
  // descriptor is still open. libarchive does not close a descriptor passed this way; `fd` keeps
  // ownership.
  ArchivePtr a(api.read_new(), ArchiveFree{&api});
  if (!a) return std::nullopt;
  // Only the ZIP reader is registered, so a file in another archive format yields no metadata
  // whatever its name says.
  api.read_support_format_zip(a.get());
  if (api.read_open_fd(a.get(), fd.get(), 65'536) != ARCHIVE_OK) return std::nullopt;

  ArchiveMetadata metadata;
  archive_entry* entry = nullptr;
  while (true) {
    const int status = api.read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry. Any other status discards the whole archive,
    // including a descriptor or manifest already read.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return std::nullopt;
    const char* name = api.entry_pathname(entry);
    if (name == nullptr) continue;
    const std::string_view entry_name(name);
    // The first entry of a name wins. A failed read also leaves `missing`, so a later duplicate
    // cannot replace it.
    if (entry_name == kDescriptorEntry && metadata.descriptor.state == EntryText::State::missing) {
      metadata.descriptor = read_entry(api, a.get());
    } else if (entry_name == kManifestEntry && metadata.manifest.state == EntryText::State::missing) {
      metadata.manifest = read_entry(api, a.get());
    }
    // Stops once both are settled, which spares walking the rest of a large archive; damage after
    // this point goes unnoticed.
    if (metadata.descriptor.state != EntryText::State::missing &&
        metadata.manifest.state != EntryText::State::missing) {
      break;
    }
  }
  return metadata;
}

// "since={};until={}" from the descriptor's first idea-version element, when either bound is
// non-empty.
std::optional<std::string> descriptor_build_window(std::string_view descriptor) {
  auto document = xml_metadata::parse(descriptor);
  if (!document) return std::nullopt;
  for (auto node : document->root().descendants()) {
    // Only the first such element in document order counts. If both its bounds are blank the
    // answer is nothing, even when a later element has some.
    if (!node.has_local_name("idea-version")) continue;
    const auto since = text::trim(node.attribute("since-build").value_or(""));
    const auto until = text::trim(node.attribute("until-build").value_or(""));
    if (since.empty() && until.empty()) return std::nullopt;
    // A missing side stays as an empty value: since-build " 241 " without until-build gives
    // "since=241;until=".
    return fmt::format("since={};until={}", since, until);
  }
  return std::nullopt;
}

// The rest of the manifest's first "Build-SDK:" line, trimmed.
std::optional<std::string> manifest_build_sdk(std::string_view manifest) {
  constexpr std::string_view kPrefix = "Build-SDK:";
  for (auto line : detail::split_lines(manifest)) {
    // The prefix must start the line in exactly this case. "Build-SDK: IC-241.1" gives "IC-241.1";
    // a line with nothing after the colon gives an empty string, which still counts as found.
    if (line.starts_with(kPrefix)) return std::string(text::trim(line.substr(kPrefix.size())));
  }
  return std::nullopt;
}

// Takes apart the text that descriptor_build_window builds. From "since=241;until=" it gets since
// "241" and an until that is present but empty, because a part with "=" always sets its bound.
void apply_build_window(StudioProfileDefaults& defaults, std::string_view value, const std::string& source) {
  std::optional<std::string> since;
  std::optional<std::string> until;
  for (auto part : detail::split_on(value, ';')) {
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = text::trim(part.substr(0, eq));
    const auto bound = std::string(text::trim(part.substr(eq + 1)));
    if (name == "since") {
      since = bound;
    } else if (name == "until") {
      until = bound;
    }
  }
  if (since) apply_java_requirement_from_intellij_build(defaults, *since);
  if (since || until) push_intellij_compatibility_hint(defaults, std::nullopt, since, until, source, "plugin_metadata");
}

// Tries the sources from most to least specific: descriptor window, manifest SDK, file name. Each
// path through the function pushes one accepted hint; the compatibility hints come on top of it.
void examine_archive(const std::filesystem::path& path, std::string_view file_name, StudioProfileDefaults& defaults) {
  const auto source = paths::display(path);
  const auto fallback = [&] {
    push_accepted_profile_hint(defaults.profile, "studio_plugin", std::string(file_name), source,
                               "plugin_artifact_name");
  };
  const auto metadata = read_archive_metadata(path);
  if (!metadata) return fallback();

  // An unusable descriptor goes straight to the file name, without a look at the manifest. A
  // descriptor that is missing, or readable but without a build window, lets the manifest have its
  // turn.
  if (metadata->descriptor.state == EntryText::State::failed) return fallback();
  if (metadata->descriptor.state == EntryText::State::text) {
    if (auto window = descriptor_build_window(metadata->descriptor.text)) {
      // Must run before the push below, which moves the window text away.
      apply_build_window(defaults, *window, source);
      push_accepted_profile_hint(defaults.profile, "plugin_idea_version", std::move(*window), source,
                                 "plugin_metadata");
      return;
    }
  }

  if (metadata->manifest.state != EntryText::State::text) return fallback();
  auto sdk = manifest_build_sdk(metadata->manifest.text);
  if (!sdk) return fallback();
  // An SDK value that cannot be normalized adds no Java requirement or compatibility hint, but its
  // raw text is still recorded as the accepted hint.
  if (auto build = normalize_intellij_build_number(*sdk)) {
    apply_java_requirement_from_intellij_build(defaults, *build);
    push_intellij_compatibility_hint(defaults, build, std::nullopt, std::nullopt, source, "plugin_build_sdk");
  }
  push_accepted_profile_hint(defaults.profile, "plugin_build_sdk", std::move(*sdk), source, "plugin_metadata");
}

bool is_plugin_archive_name(std::string_view name) {
  const auto lower = text::ascii_lower(name);
  if (!lower.ends_with(".jar")) return false;
  return std::any_of(kArchiveNameWords.begin(), kArchiveNameWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// The regular files (not links) among the first entries the directory lists, sorted by path.
std::vector<std::filesystem::path> plain_files(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> kept;
  struct stat st {};
  // lstat does not follow links, so a linked library directory contributes nothing, just like a
  // missing one.
  if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kept;
  const auto listed = LiveInputs::create({}).children(directory);
  if (!listed) return kept;
  for (const auto& path : *listed) {
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) kept.push_back(path);
  }
  // Makes the order of the hints independent of the order in which the file system lists the
  // names.
  std::stable_sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace

void collect_plugin_studio_profile_hints(const std::filesystem::path& project_root, StudioProfileDefaults& defaults) {
  for (auto relative : kLibraryDirectories) {
    for (const auto& path : plain_files(project_root / relative)) {
      // `auto` makes a copy here; a reference would dangle, since filename() returns a temporary
      // path.
      const auto name = path.filename().native();
      // The name may become hint text in examine_archive, so one that is not UTF-8 is passed over
      // before the archive is opened.
      if (!text::is_valid_utf8(name) || !is_plugin_archive_name(name)) continue;
      examine_archive(path, name, defaults);
    }
  }
}

}  // namespace velmora::ide_runtime
