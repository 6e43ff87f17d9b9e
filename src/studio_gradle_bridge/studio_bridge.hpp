#pragma once
// The Studio bridge: the project's "gwb --no-daemon studio" launch gains one administrator-
// installed init script ("velmora-studio-init-v1.gradle") and two reserved environment fields
// naming the selected project, so the script can give the one exact root studio task String
// Deduplication. The launch is checked when it is configured and again right before it spawns.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "gradle_bootstrap/trusted_bootstrap.hpp"

namespace velmora::studio_gradle_bridge {

inline constexpr std::string_view kReservedPrefix = "VELMORA_STUDIO_GRADLE_BRIDGE_";
inline constexpr std::string_view kVersionField = "VELMORA_STUDIO_GRADLE_BRIDGE_VERSION";
inline constexpr std::string_view kRootField = "VELMORA_STUDIO_GRADLE_BRIDGE_PROJECT_ROOT_B64";

using LaunchArguments = std::vector<std::string>;
using ChildEnvironment = std::map<std::string, std::string>;

std::string_view embedded_init_script();
const gradle_bootstrap::TrustedBootstrap& trusted_bootstrap();
std::filesystem::path bootstrap_path();
VelmoraError bridge_error(std::string_view reason);

Result<std::string> encoded_canonical_project_root(const std::filesystem::path& project_root);
Result<LaunchArguments> studio_wrapper_arguments(const LaunchArguments& launch, const std::filesystem::path& project_root);
Status validate_configured_studio_command(const LaunchArguments& launch, const std::filesystem::path& project_root);
Status validate_environment_contract(const ChildEnvironment& environment, std::string_view expected_root);
Status configure_studio_launch(LaunchArguments& launch, ChildEnvironment& environment,
                               const std::filesystem::path& project_root, bool verify_now);
Status revalidate_before_spawn(const LaunchArguments& launch, const ChildEnvironment& environment,
                               const std::filesystem::path& project_root);
Result<ChildEnvironment> validated_spawn_environment_entries(const ChildEnvironment& environment,
                                                             const std::filesystem::path& project_root);
Status verify_trusted_bootstrap_installation();
Result<std::filesystem::path> verify_trusted_bootstrap();
std::string privileged_install_shell();
// Verifies; installs as root only when the check fails (`install-gradle-bootstrap`), then verifies again.
Result<std::filesystem::path> install_trusted_bootstrap();

}  // namespace velmora::studio_gradle_bridge
