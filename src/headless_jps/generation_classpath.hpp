#pragma once
// Every classpath resource the builder sees for the project, as one bounded manifest of
// normalised absolute paths: archives, class directories, roots proved absent, JAR directories,
// Java runtime module roots and SDK homes, with the project-local roots among them.

#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace velmora::headless_jps
