#pragma once
// The project's configuration files as one bound epoch: the project root is bound to a chain of
// open directory descriptors from "/" down, opened without following any link; `.idea` and the
// configuration files are opened relative to that chain, read with a size bound and recorded
// as identity snapshots; and before a plan computed from them is handed out the whole set is
// re-validated. Any difference (a directory of the chain replaced, re-owned or re-moded, an
// entry added to or removed from the project root or `.idea`, a file appearing, disappearing,
// touched or rewritten) fails with a message that names the path and what changed; nothing
// is retried.
//
// Messages show paths built from the project root exactly as the caller gave it, never the
// canonical path. "{}" after a colon is the operating system's error text. Everything runs on
// the calling thread in blocking system calls; a bound object owns its descriptors and is used
// by one thread at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::build_memory_policy {

// The byte bound of one configuration file.
inline constexpr std::uint64_t kConfigurationReadBound = 2'097'152;

// The identity of one open file or directory; equal only when every field is.
struct ConfigurationSnapshot {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t change_time_seconds = 0;
  std::int64_t change_time_nanoseconds = 0;
  std::uint64_t size = 0;
  std::int64_t modification_time_seconds = 0;
  std::int64_t modification_time_nanoseconds = 0;
  bool operator==(const ConfigurationSnapshot&) const = default;
};

class BoundProjectDirectory {
 public:
  // Binds an absolute project root (itself not a symbolic link; links in earlier components
  // are resolved) and re-validates the chain at once.
  static Result<BoundProjectDirectory> open(const std::filesystem::path& project_root);

  // Every component still names the directory bound to it (device, inode, owner, group and
  // mode), and the given path still resolves to the bound root.
  Status revalidate() const;

  const std::filesystem::path& path() const noexcept { return path_; }
  // The project root's descriptor (the filesystem root's for "/").
  int descriptor() const noexcept { return descriptors_.back().get(); }

 private:
  BoundProjectDirectory() = default;

  std::filesystem::path path_;                   // as the caller gave it
  std::vector<std::string> components_;          // canonical components below "/"
  std::vector<platform::UniqueFd> descriptors_;  // "/", then one per component
};

class BoundConfigurationDirectories {
 public:
  // Binds the project's `.idea` directory and re-validates at once.
  static Result<BoundConfigurationDirectories> open(BoundProjectDirectory project);

  // The project chain, then `.idea` (also its link count).
  Status revalidate() const;

  const BoundProjectDirectory& project() const noexcept { return project_; }
  int idea_directory() const noexcept { return idea_directory_.get(); }
  const std::filesystem::path& idea_path() const noexcept { return idea_path_; }

 private:
  BoundConfigurationDirectories(BoundProjectDirectory project, platform::UniqueFd idea, std::filesystem::path path)
      : project_(std::move(project)), idea_directory_(std::move(idea)), idea_path_(std::move(path)) {}

  BoundProjectDirectory project_;
  platform::UniqueFd idea_directory_;
  std::filesystem::path idea_path_;
};

// A regular file of at most 2 MiB.
Result<ConfigurationSnapshot> snapshot_open_file(int fd, const std::filesystem::path& path, std::string_view label);
// A directory; no size bound.
Result<ConfigurationSnapshot> snapshot_open_directory(int fd, const std::filesystem::path& path,
                                                      std::string_view label);
// A fresh directory snapshot must equal `expected`.
Status require_directory_snapshot(int fd, const ConfigurationSnapshot& expected, const std::filesystem::path& path,
                                  std::string_view label);

struct BoundConfigurationFile {
  std::string text;                // decoded (ISO-8859-1 or strict UTF-8)
  ConfigurationSnapshot snapshot;  // taken before the read
};

// Nothing when the name does not exist; otherwise the file opened relative to `directory`
// without following a link, read within the bound, decoded and proved unchanged by the read.
Result<std::optional<BoundConfigurationFile>> read_bound_optional_configuration_file(
    int directory, std::string_view name, const std::filesystem::path& path, std::string_view label, bool iso_8859_1);

// Reads the file again: still absent, or present with an equal snapshot and an equal text.
Status revalidate_bound_configuration_file(int directory, std::string_view name, const std::filesystem::path& path,
                                           std::string_view label, bool iso_8859_1,
                                           const std::optional<ConfigurationSnapshot>& expected_snapshot,
                                           const std::optional<std::string>& expected_text);

// The inputs of one build-memory plan: `.idea/compiler.xml` (required) and `gradle.properties`
// (optional) under the bound project root and `.idea`.
struct BuildMemoryConfigurationEpoch {
  std::filesystem::path compiler_settings_path;
  std::filesystem::path gradle_properties_path;
  BoundConfigurationDirectories directories;
  ConfigurationSnapshot project_root_snapshot;
  ConfigurationSnapshot idea_directory_snapshot;
  BoundConfigurationFile compiler_settings;
  std::optional<BoundConfigurationFile> gradle_properties;

  static Result<BuildMemoryConfigurationEpoch> bind(const std::filesystem::path& project_root);
  Status revalidate() const;
};

// The inputs of one focused RAvuz plan: `gradle.properties` under the bound project root.
struct FocusedRavuzMemoryConfigurationEpoch {
  std::filesystem::path gradle_properties_path;
  BoundProjectDirectory project;
  ConfigurationSnapshot project_root_snapshot;
  std::optional<BoundConfigurationFile> gradle_properties;

  static Result<FocusedRavuzMemoryConfigurationEpoch> bind(const std::filesystem::path& project_root);
  Status revalidate() const;
};

}  // namespace velmora::build_memory_policy
