#pragma once
// The delivered part of one request on a prepared compiler: supervision until the controller's
// RESULT (the terminal-bound rendezvous, cooperative cancellation, the once-a-second ownership
// proof, the two-hour deadline), the final settlement of both children, and the outcome. Used
// only by `PreparedJpsBuild::run`.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "jps_compiler/prepared_jps_build.hpp"

namespace velmora::headless_jps {

// What the request's earlier steps hand over once its delivery is on record.
struct DeliveredRequest {
  PreparedJpsBuild& build;
  GenerationDeliveryWindow& window;
  const PreparedJpsBuild::RunServices& services;
  const PreparedJpsBuild::RunSlots& slots;
  const std::atomic<bool>& cancel;
  const std::optional<std::filesystem::path>& cancel_marker;
  const FsDelta& delta;
  bool rescan_argument = false;                 // as `run` was called
  const PreparedJpsBuild::RequestStage& stage;  // the ordinals and whether an ordinal was sent
  std::optional<CommitMemoryBaseline> baseline;
  RequestPeakSampler& sampler;
  rt::Clock::time_point started;  // the build's duration runs from here
};

// Never fails as a call; the children are settled before it returns.
HeadlessJpsBuildOutcome supervise_delivered_request(DeliveredRequest request);

// The project's owners once the builder announced its terminal bound: nobody but this exact
// BuildMain, which may have exited meanwhile (it stays unreaped for its settlement).
Status validate_standalone_ownership_after_terminal_bound(const PreparedJpsBuild::RunServices& services,
                                                          const std::filesystem::path& project_root,
                                                          const DurableProcessIdentity& builder_identity,
                                                          const platform::SpawnedChild& builder);

}  // namespace velmora::headless_jps
