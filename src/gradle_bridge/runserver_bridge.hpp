#pragma once
// The runServer bridge's launch side: what a server launch through Gradle's
// ":modules:configuration:runServer" cannot pass on Gradle's command line (the Application's JVM
// arguments, a minimum heap, a working directory, the reserved server output file) travels in
// reserved "VELMORA_GRADLE_BRIDGE_" environment fields to the administrator-installed init script
// "velmora-init-v1.gradle", named by exactly one "--init-script" argument.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "gradle_bootstrap/trusted_bootstrap.hpp"
#include "process/command_spec.hpp"

namespace velmora::gradle_bridge {

inline constexpr std::string_view ENV_PREFIX = "VELMORA_GRADLE_BRIDGE_";
inline constexpr std::string_view kSupportedTaskPath = ":modules:configuration:runServer";

struct CaptureIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
};

// The embedded init script (resources/gradle/velmora-init-v1.gradle).
std::string_view embedded_init_script();
const gradle_bootstrap::TrustedBootstrap& trusted_bootstrap();
std::filesystem::path bridge_script_path();

Status configure_java_exec(process::CommandSpec& launch, std::string_view task_path,
                           const std::vector<std::string>& jvm_args, const std::optional<std::string>& min_heap,
                           const std::optional<std::filesystem::path>& working_directory, bool verify);
Status configure_output_capture(process::CommandSpec& launch, std::string_view task_path,
                                const std::filesystem::path& capture_path, const CaptureIdentity& identity, bool verify);
Status append_java_exec_jvm_args(process::CommandSpec& launch, std::string_view task_path,
                                 const std::vector<std::string>& jvm_args, bool verify);
Status revalidate_before_spawn(const process::CommandSpec& launch);

Status verify_trusted_bootstrap_installation();
// The bridge path after the full check.
Result<std::filesystem::path> verify_trusted_bootstrap();
std::string privileged_install_shell();
// Verifies; installs as root only when the check fails, then verifies again.
Result<std::filesystem::path> install_trusted_bootstrap();

}  // namespace velmora::gradle_bridge
