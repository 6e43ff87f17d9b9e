#pragma once
// The project layer's view of a Lightweight IDE context: the project root (the confinement root of
// every file operation of the layer), the Studio profile's configuration directory, its id and the
// launch-verified Studio build.

#include <filesystem>
#include <optional>
#include <string>

#include "lightweight_ide/context.hpp"

namespace velmora::lightweight_ide_project {

struct ProjectOptimizationContext {
  std::filesystem::path project_root;
  std::filesystem::path profile_config_dir;
  std::string profile_config_id;
  std::optional<std::string> studio_build;
};

inline ProjectOptimizationContext project_context(const lightweight_ide::LightweightIdeContext& context) {
  return {context.project_root, context.profile_config_dir, context.profile_config_id, context.ide_build};
}

}  // namespace velmora::lightweight_ide_project
