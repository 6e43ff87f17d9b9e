// The Studio bootstrap artifact check and the Gradle JVM alignment.

#include "ide_runtime/open_ide_project_edits.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "ide_runtime/case_insensitive_path.hpp"
#include "ide_runtime/ide_support_routines.hpp"
#include "ide_runtime/launch_profile.hpp"
#include "ide_runtime/open_ide_runtime.hpp"
#include "ide_runtime/project_jdk.hpp"
#include "ide_runtime/version_rules.hpp"
#include "ide_runtime/xml_child_value.hpp"
#include "paths/display.hpp"
#include "platform/libarchive.hpp"
#include "platform/read_file.hpp"
#include "platform/unique_fd.hpp"
#include "project/vm_parameters.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::ide_runtime {

namespace {

namespace fs = std::filesystem;

// The version line of a Git LFS pointer file, version 1.
constexpr std::string_view kGitLfsPointerVersionLine = "version https://git-lfs.github.com/spec/v1";

struct BootstrapArchiveCloser {
  const platform::LibArchive* api;
  void operator()(archive* a) const { api->read_free(a); }
};

// Whether the ZIP holds the entry; an error text when it cannot be read as a ZIP archive.
Result<bool> bootstrap_archive_holds(const fs::path& path, std::string_view wanted) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return VelmoraError::io_last();
  const auto library = platform::libarchive();
  if (!library) return std::unexpected(library.error());
  const auto& api = **library;
  std::unique_ptr<archive, BootstrapArchiveCloser> reader(api.read_new(), BootstrapArchiveCloser{&api});
  if (!reader) return VelmoraError::message("cannot allocate an archive reader");
  api.read_support_format_zip(reader.get());
  if (api.read_open_fd(reader.get(), fd.get(), 65'536) != ARCHIVE_OK) {
    return VelmoraError::message("not a ZIP archive");
  }
  bool any = false;
  while (true) {
    archive_entry* entry = nullptr;
    const int status = api.read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      if (!any) return VelmoraError::message("not a ZIP archive");
      return false;
    }
    any = true;
    const char* name = api.entry_pathname(entry);
    if (name != nullptr && std::string_view(name) == wanted) return true;
  }
  if (!any) return VelmoraError::message("no entries in a ZIP archive");
  return false;
}

std::string gradle_jvm_wanted_value(const fs::path& project_root, const IntellijJavaRuntime& runtime,
                                    const fs::path& java_home) {
  if (runtime.requested_name && project_jdk_name_matches_java_home(project_root, *runtime.requested_name, java_home)) {
    return *runtime.requested_name;
  }
  for (const auto& table : project_jdk_table_paths(project_root)) {
    std::error_code ec;
    if (!fs::exists(table, ec)) continue;
    auto text = platform::read_utf8_file(table);
    if (!text) break;
    auto document = xml_metadata::parse(*text);
    if (!document) break;
    for (auto node : document->root().descendants()) {
      if (!node.is_element() || node.local_name() != "jdk") continue;
      const auto name = child_value(node, "name");
      const auto home = child_value(node, "homePath");
      if (!name || !home) continue;
      if (same_path(expand_intellij_path(*home, project_root), java_home)) return *name;
    }
  }
  return "#JAVA_HOME";
}

bool gradle_project_block_belongs(const xml_metadata::Node& block, const fs::path& project_root) {
  for (auto node : block.descendants()) {
    if (!node.is_element() || node.local_name() != "option" || node.attribute("name") != "externalProjectPath") {
      continue;
    }
    const auto value = node.attribute("value");
    if (!value) return true;
    const auto trimmed = text::trim(*value);
    if (trimmed.empty() || trimmed == "$PROJECT_DIR$") return true;
    return same_path(expand_intellij_path(trimmed, project_root), project_root);
  }
  return true;
}

bool gradle_jvm_value_accepted(std::string_view value, const fs::path& project_root, const fs::path& java_home) {
  if (value == "#JAVA_HOME") return true;
  if (value == "#PROJECT_JDK") {
    const auto sdk = resolve_intellij_java_runtime(project_root, nullptr);
    return sdk && sdk->java_home && same_path(*sdk->java_home, java_home);
  }
  if (project_jdk_name_matches_java_home(project_root, value, java_home)) return true;
  if (is_intellij_runtime_path_reference(value)) return same_path(expand_intellij_path(value, project_root), java_home);
  const auto implied = infer_java_feature_version_from_runtime_reference(value);
  const auto actual = java_home_feature_version(java_home);
  return implied && actual && *implied == *actual;
}

}  // namespace

Status validate_open_ide_studio_bootstrap_artifact(const fs::path& project_root) {
  const fs::path path = project_root / kStudioBootstrapArtifact;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ok();
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return VelmoraError::message(
        fmt::format("Studio bootstrap artifact `{}` is not a plain project file", kStudioBootstrapArtifact));
  }
  {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return VelmoraError::io_last();
    char head[128];
    ssize_t got = 0;
    do {
      got = ::read(fd.get(), head, sizeof head);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return VelmoraError::io_last();
    const std::string_view start(head, static_cast<std::size_t>(got));
    if (start.size() >= kGitLfsPointerVersionLine.size() && start.starts_with(kGitLfsPointerVersionLine)) {
      return VelmoraError::message(fmt::format(
          "Studio runtime is incomplete: `{}` is an unhydrated Git LFS pointer; restore this project's Git LFS files "
          "and retry Open IDE",
          kStudioBootstrapArtifact));
    }
  }
  auto holds = bootstrap_archive_holds(path, kStudioBootstrapClass);
  if (!holds) {
    if (holds.error().is<VelmoraError::Io>()) return std::unexpected(std::move(holds.error()));
    return VelmoraError::message(fmt::format("Studio runtime is incomplete: `{}` is not a valid JAR ({})",
                                             kStudioBootstrapArtifact, holds.error().text()));
  }
  if (!*holds) {
    return VelmoraError::message(fmt::format(
        "Studio runtime is incomplete: `{}` does not contain `{}`; restore the project's Studio artifacts and retry "
        "Open IDE",
        kStudioBootstrapArtifact, kStudioBootstrapClass));
  }
  return ok();
}

Result<std::string> replace_gradle_jvm_option_values(std::string_view text, std::string_view value) {
  static constexpr std::string_view marker = "name=\"gradleJvm\"";
  static constexpr std::string_view opening = "value=\"";
  const std::string escaped = project::escape_xml_attribute(value);
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  bool rewritten = false;
  while (true) {
    const auto start = text.find("<option", position);
    if (start == std::string_view::npos) break;
    const auto end = text.find('>', start);
    if (end == std::string_view::npos) {
      return VelmoraError::message("IntelliJ Gradle settings contain an unterminated option tag");
    }
    out.append(text.substr(position, start - position));
    const std::string_view tag = text.substr(start, end + 1 - start);
    position = end + 1;
    if (tag.find(marker) == std::string_view::npos) {
      out.append(tag);
      continue;
    }
    const auto value_start = tag.find(opening);
    if (value_start == std::string_view::npos) {
      return VelmoraError::message(fmt::format("IntelliJ XML tag `{}` does not contain attribute `{}`", tag, "value"));
    }
    const auto quote = tag.find('"', value_start + opening.size());
    if (quote == std::string_view::npos) {
      return VelmoraError::message(
          fmt::format("IntelliJ XML tag `{}` has an unterminated `{}` attribute", tag, "value"));
    }
    out.append(tag.substr(0, value_start + opening.size()));
    out.append(escaped);
    out.append(tag.substr(quote));
    rewritten = true;
  }
  out.append(text.substr(position));
  if (!rewritten) return VelmoraError::message("IntelliJ Gradle settings did not contain a writable gradleJvm option");
  return out;
}

Result<std::optional<std::pair<OpenIdePreparedFile, OpenIdeDiagnostic>>> open_ide_gradle_jvm_prepared_file(
    const fs::path& project_root, const IntellijJavaRuntime& runtime) {
  if (!runtime.java_home) return std::nullopt;
  const fs::path& java_home = *runtime.java_home;
  const fs::path path = project_root / ".idea" / "gradle.xml";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::string text = TRY(platform::read_utf8_file(path));
  auto document = xml_metadata::parse(text);
  if (!document) {
    return VelmoraError::message(fmt::format("failed to parse IntelliJ Gradle settings `{}`: {}", paths::display(path),
                                             document.error().text()));
  }
  std::vector<std::string> values;
  for (auto block : document->root().descendants()) {
    if (!block.is_element() || block.local_name() != "GradleProjectSettings") continue;
    if (!gradle_project_block_belongs(block, project_root)) continue;
    for (auto node : block.descendants()) {
      if (!node.is_element() || node.local_name() != "option" || node.attribute("name") != "gradleJvm") continue;
      const auto value = text::trim(node.attribute("value").value_or(""));
      if (value.empty() || std::find(values.begin(), values.end(), value) != values.end()) continue;
      values.emplace_back(value);
    }
  }
  if (values.empty()) return std::nullopt;
  const bool all_accepted = std::all_of(values.begin(), values.end(), [&](const std::string& value) {
    return gradle_jvm_value_accepted(value, project_root, java_home);
  });
  if (all_accepted) return std::nullopt;

  const std::string wanted = gradle_jvm_wanted_value(project_root, runtime, java_home);
  std::string rewritten = TRY(replace_gradle_jvm_option_values(text, wanted));
  if (auto reparsed = xml_metadata::parse(rewritten); !reparsed) {
    return VelmoraError::message(fmt::format("generated IntelliJ Gradle settings for `{}` are invalid: {}",
                                             paths::display(path), reparsed.error().text()));
  }
  std::string source;
  for (const auto& value : values) {
    if (!source.empty()) source += ", ";
    source += value;
  }
  return std::pair{OpenIdePreparedFile{path, std::move(rewritten), ExpectedUnchecked{}},
                   OpenIdeDiagnostic{"info", "project_gradle_jvm_prepared",
                                     fmt::format("Prepared project Gradle JVM `{}` for Studio Java runtime `{}`",
                                                 wanted, paths::display(java_home)),
                                     std::move(source)}};
}

}  // namespace velmora::ide_runtime
