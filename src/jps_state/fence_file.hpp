#pragma once
// Reading and writing the fence file: a bounded owner-only read that decodes and validates, and
// a write that validates, encodes and commits by a confined compare-and-replace, so a writer never
// overwrites a fence that changed since it last saw it. Blocking; no lock.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "jps_state/broker_fence.hpp"
#include "jps_records/launch_inputs.hpp"
#include "jps_state/private_files.hpp"

namespace velmora::headless_jps {

struct FenceFileState {
  std::string bytes;
  PrivatePathIdentity identity;
};

struct DurableBrokerFenceSnapshot {
  DurableBrokerFence fence;
  FenceFileState file;
};

struct ReadDurableBrokerFence {
  DurableBrokerFence fence;
  PrivatePathIdentity identity;
};

// A broker's first fence (phase preloading, nothing requested), from its launch and bound
// socket. Reads the file system and the process table; writes nothing and validates nothing.
Result<DurableBrokerFence> initial_durable_broker_fence(const LaunchStatusInputs& launch, std::string application_name,
                                                        const std::filesystem::path& socket_path,
                                                        std::uint64_t socket_device, std::uint64_t socket_inode,
                                                        const std::vector<std::filesystem::path>& output_roots,
                                                        bool fs_needs_rescan, bool block_build_on_low_memory);

// `expected` none: the fence must not exist yet; else the bytes and identity last written or read.
Result<PrivatePathIdentity> persist_durable_broker_fence(const std::filesystem::path& fence_path,
                                                         const DurableBrokerFence& fence,
                                                         const std::optional<FenceFileState>& expected);
Result<std::optional<DurableBrokerFenceSnapshot>> read_durable_broker_fence_snapshot(
    const std::filesystem::path& fence_path, const std::filesystem::path& expected_root);
Result<std::optional<ReadDurableBrokerFence>> read_durable_broker_fence(const std::filesystem::path& fence_path,
                                                                        const std::filesystem::path& expected_root);

}  // namespace velmora::headless_jps
