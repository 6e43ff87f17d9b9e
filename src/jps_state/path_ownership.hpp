#pragma once
// Proofs that rest on the fence's records: a directory of the project captured as path plus
// device and inode, checked again before a broker's ownership is relied on, refreshed for output
// roots created since they were recorded, and judged at retirement, where a whole set of
// directories that moved together to a new device number (a volume mounted again) may still be
// retired. Also the check of a captured process identity before it is recorded. Stateless,
// blocking metadata lookups; nothing on disk changes.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "jps_state/broker_fence.hpp"

namespace velmora::headless_jps {

inline constexpr std::size_t kMaxDurableOutputRoots = 64;

// With `required` false a missing path is recorded without device and inode.
Result<DurablePathOwnership> capture_durable_path_ownership(const std::filesystem::path& project_root,
                                                            const std::filesystem::path& path, std::string_view label,
                                                            bool required);
Result<std::vector<DurablePathOwnership>> capture_durable_output_ownership(
    const std::filesystem::path& project_root, const std::vector<std::filesystem::path>& roots);
Status verify_durable_path_ownership(const DurablePathOwnership& recorded, const std::filesystem::path& project_root,
                                     std::string_view label);
Status verify_durable_fence_ownership(const DurableBrokerFence& fence);
// Takes over the device and inode of output roots recorded as absent that exist now.
Status refresh_durable_fence_ownership(DurableBrokerFence& fence);
Result<DurableProcessIdentity> validate_captured_durable_process_identity(std::uint32_t pid, std::string_view label,
                                                                          std::string process_instance_id);

namespace recovery_path_ownership {

Result<DurablePathOwnership> capture_recovery_directory(const std::filesystem::path& project_root,
                                                        const DurablePathOwnership& recorded);
// False when every recorded directory verifies; true when they moved together to a new device, or
// when a settled fence's only changes are output roots created where they were recorded absent.
// Either way the caller proves that no other JPS owner exists and voids the restart checkpoint.
Result<bool> verify_for_retirement(const DurableBrokerFence& fence);

}  // namespace recovery_path_ownership

}  // namespace velmora::headless_jps
