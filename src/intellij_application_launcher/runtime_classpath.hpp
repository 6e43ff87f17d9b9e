#pragma once
// A module's production runtime classpath in the order the IDE uses: its production output, then
// its order entries (module dependencies, project and module libraries) depth first, a path met
// again keeping its first position. Read from the project's IntelliJ model under fixed bounds;
// every unsupported construct is refused by name. Reads the file system only.

#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "intellij_application_launcher/runtime_model.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::intellij_application_launcher {

// Project library name to the canonical library file declaring it; at most 8,192 names.
using ProjectLibraryIndex = std::map<std::string, std::filesystem::path>;

// The libraries of the canonical root's .idea/libraries (empty when the directory is missing).
Result<ProjectLibraryIndex> read_project_library_index(const std::filesystem::path& project_root);

class RuntimeClasspathResolver {
 public:
  RuntimeClasspathResolver(const std::filesystem::path& project_root, const ModuleRegistry& registry,
                           const ProjectLibraryIndex& libraries)
      : project_root_(project_root), registry_(registry), libraries_(libraries) {}

  Status append_module(std::string_view name);
  Status append_library(const xml_metadata::Node& library, const std::filesystem::path& module_dir);
  // Appends unless already present; refuses past 8,192 entries or 524,288 bytes of text.
  Status push_entry(const std::filesystem::path& path);

  const std::vector<std::filesystem::path>& entries() const noexcept { return entries_; }

 private:
  std::vector<std::filesystem::path> entries_;
  const std::filesystem::path& project_root_;
  const ModuleRegistry& registry_;
  const ProjectLibraryIndex& libraries_;
  std::set<std::string> in_progress_;
  std::set<std::string> done_;
  std::set<std::filesystem::path> seen_;
  std::size_t length_ = 0;
};

}  // namespace velmora::intellij_application_launcher
