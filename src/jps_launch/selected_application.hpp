#pragma once
// Before a validated launch is trusted again: the selected Application still resolves to a plain
// file inside the project and to the launch's Java executable, the heap it was bound to is still
// the plan's, and the IDE build, the launch's Java and every builder classpath entry are the
// same files. Reads only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "error/result.hpp"
#include "jps_launch/validated_launch.hpp"

namespace velmora::headless_jps {

// Proves that no process but the engine's own builder owns the project's JPS state; jps_ownership,
// above this module, answers it.
using HeadlessJpsOwnershipProof =
    std::function<Status(const std::filesystem::path& project_root, std::optional<std::uint32_t> own_builder_pid)>;

Status validate_selected_application(const ValidatedBuildMainLaunch& launch, std::string_view application_name);
Status validate_selected_application_and_ownership(const ValidatedBuildMainLaunch& launch,
                                                   std::string_view application_name,
                                                   std::optional<std::uint32_t> own_builder_pid,
                                                   const HeadlessJpsOwnershipProof& prove_ownership);
// The name as given: 1 to 256 bytes without control characters.
Status validate_inspection_application(std::string_view application_name);

}  // namespace velmora::headless_jps
