#pragma once
// The handover of Studio's IDE compiler-preload setting to a healthy build broker. This engine
// never takes the setting over (Studio keeps preloading as it was configured), so the activation
// records nothing and succeeds; the restore after the broker is `restore_compiler_preload_after_broker`.

#include <filesystem>

#include "error/result.hpp"

namespace velmora::build_accelerator {

// Takes the health-bound compiler-preload lease of a project whose broker holds a validated READY
// compiler.
Status activate_compiler_preload_for_healthy_broker(const std::filesystem::path& project_root);

}  // namespace velmora::build_accelerator
