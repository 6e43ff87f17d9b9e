#pragma once
// Every classpath resource the builder sees for the project, as one bounded manifest of
// normalised absolute paths: archives, class directories, roots proved absent, JAR directories,
// Java runtime module roots and SDK homes, with the project-local roots among them. Resolved from
// the project and application library tables, the modules' order entries and the compiler
// settings' annotation processor paths; every item is proved what the model claims, and
// ambiguity is refused rather than guessed. Reads only.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "jps_launch/application_scope.hpp"
#include "jps_capability/generation_archive_observation.hpp"
#include "jps_state/stable_fingerprint.hpp"

namespace velmora::headless_jps {

struct GenerationJarDirectory {
  std::filesystem::path path;
  bool recursive = false;
  bool operator==(const GenerationJarDirectory&) const = default;
};

// Each list sorted (paths by components, jrt roots by bytes) without duplicates.
struct GenerationClasspathManifest {
  std::vector<std::filesystem::path> archives;
  std::vector<std::filesystem::path> directories;
  std::vector<std::filesystem::path> absent_roots;
  std::vector<GenerationJarDirectory> jar_directories;
  std::vector<std::string> jrt_roots;  // "jrt://{home}!/{module}"
  std::vector<std::filesystem::path> sdk_homes;
  std::vector<std::filesystem::path> project_local_roots;
  bool operator==(const GenerationClasspathManifest&) const = default;
};

namespace generation_classpath {

inline constexpr std::size_t MAX_LIBRARY_FILES = 4'096;
inline constexpr std::size_t MAX_BUDGET_ENTRIES = 250'000;  // exclusive
inline constexpr std::uint64_t MAX_BUDGET_BYTES = 33'554'432;

struct GenerationClasspathContext {
  std::filesystem::path project_root;
  std::filesystem::path ide_home;
  std::filesystem::path options_directory;  // holds jdk.table.xml and applicationLibraries.xml
};

struct LibraryFiles {
  StableFingerprintDirectoryRevision revision;
  std::vector<std::filesystem::path> entries;
};

// Every observation the resolution makes of the file system.
class Inputs : public application_scope::Inputs {
 public:
  // Nothing when the directory does not exist.
  virtual Result<std::optional<LibraryFiles>> library_files(const std::filesystem::path& directory) = 0;
  // The path once proved a real, stable directory.
  virtual Result<std::filesystem::path> generation_directory(const std::filesystem::path& path,
                                                             std::string_view label) = 0;
  // The path once proved a stable, non-empty regular file.
  virtual Result<std::filesystem::path> inspect_archive(const std::filesystem::path& path, std::string_view label) = 0;
};

Result<GenerationClasspathManifest> resolve(Inputs& inputs, const GenerationClasspathContext& context);

namespace live {

// The live file system; archives are inspected through the discovery's observation.
class LiveInputs final : public Inputs {
 public:
  explicit LiveInputs(generation_archive_observation::GenerationArchiveObservation& observation)
      : observation_(observation) {}
  Result<application_scope::PathKind> kind(const std::filesystem::path& path, std::string_view label) const override;
  Result<std::optional<LibraryFiles>> library_files(const std::filesystem::path& directory) override;
  Result<std::filesystem::path> generation_directory(const std::filesystem::path& path,
                                                     std::string_view label) override;
  Result<std::filesystem::path> inspect_archive(const std::filesystem::path& path, std::string_view label) override;

 private:
  generation_archive_observation::GenerationArchiveObservation& observation_;
};

}  // namespace live
}  // namespace generation_classpath
}  // namespace velmora::headless_jps
