#pragma once
// A copy of the Fast Server Mode fixture project with a private state directory beside it, and
// the project's files as a manifest (relative path -> bytes) to compare whole trees.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "fast_server_mode_project/recipe.hpp"
#include "support/temp_dir.hpp"

namespace velmora::fast_server_mode_project::recipe_fixture {

using Manifest = std::map<std::string, std::string>;

struct RecipeProject {
  testing::TempDir tmp;
  std::filesystem::path base = std::filesystem::canonical(tmp.path());
  std::filesystem::path root = base / "project";
  std::filesystem::path states = base / "states";

  RecipeProject() {
    std::filesystem::copy(testing::fixture_dir() / "project" / "fast-server-mode", root,
                          std::filesystem::copy_options::recursive);
  }
  Result<FastServerModeProjectReport> run(bool enable, bool dry_run = false) const {
    return apply_fast_server_mode_project({root, states, enable, dry_run});
  }
  Result<FastServerModeProjectReport> inspect() const { return inspect_fast_server_mode_project(root, states); }
  std::filesystem::path state_path() const { return ProjectContext::create(root, states).value().state_path; }
  std::filesystem::path at(const std::string& relative) const { return root / relative; }

  // Every regular file under the root; `skip_temporaries` leaves out the hidden staging entries a
  // killed write can leave behind.
  Manifest manifest(bool skip_temporaries = false) const {
    Manifest out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      if (skip_temporaries && name.starts_with(".") && name.find(".velmora-") != std::string::npos) continue;
      out[std::filesystem::relative(entry.path(), root).string()] = testing::read_file(entry.path());
    }
    return out;
  }
};

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

inline std::map<std::string, std::string> statuses(const FastServerModeProjectReport& report) {
  std::map<std::string, std::string> out;
  for (const auto& component : report.components) out[component.id] = component.status;
  return out;
}

}  // namespace velmora::fast_server_mode_project::recipe_fixture
