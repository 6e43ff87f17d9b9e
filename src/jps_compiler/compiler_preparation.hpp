#pragma once
// The steps of a compiler preparation that touch the durable fence, and the controller's first
// report line. A preparation records its session and scope in the fence before the controller
// starts, each child as soon as its identity is bound, and the Ready phase once READY came; a
// broker that is stopping meanwhile stays Stopping. Every change checks that the fence still
// belongs to the launch's generation and records exactly what this preparation wrote.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "jps_state/broker_fence.hpp"
#include "jps_launch/build_scope.hpp"
#include "jps_compiler/controller_protocol.hpp"
#include "jps_state/fence_handle.hpp"
#include "jps_compiler/preparing_children.hpp"
#include "jps_launch/selected_application.hpp"
#include "jps_launch/validated_launch.hpp"
#include "jps_watch/generation_write_window.hpp"
#include "platform/spawn.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

inline constexpr std::chrono::seconds kControllerStartupBound{180};

// What one preparation is given; it runs synchronously on the preload task's worker thread.
struct JpsBuildPreparation {
  ValidatedBuildMainLaunch launch;
  std::string application;
  std::filesystem::path controller_cache_root;
  bool replacement = false;                 // a replacement preload after a build
  const std::atomic<bool>* stop = nullptr;  // never null
  std::shared_ptr<PreloadIdentityCell> identity_cell;
  std::shared_ptr<DurableBrokerFenceHandle> fence;
  // The ownership proof (jps_ownership, above this module): no Studio and no BuildMain but ours
  // owns the JPS.
  HeadlessJpsOwnershipProof prove_ownership;
  // A guard over the native watcher makes a replacement preload observed; one without it, or
  // none, leaves the preload unobserved. Released when preparation ends.
  std::optional<GenerationDeliveryGuard> delivery_guard{};
};

// The controller reader's channel as report lines, 200 ms a receive at most.
class ProtocolChannelLines final : public ControllerLineSource {
 public:
  explicit ProtocolChannelLines(std::shared_ptr<ProtocolChannel> channel) : channel_(std::move(channel)) {}
  ControllerLineEvent receive(std::chrono::milliseconds timeout) override;

 private:
  std::shared_ptr<ProtocolChannel> channel_;
};

struct PreloadFenceRecord {
  const ValidatedBuildMainLaunch& launch;
  std::string_view application;
  std::string_view session_id;
  bool replacement = false;  // a replacement preload after a build
};

// Before the controller starts: no children, this session, the scope's request fields.
Status begin_preload_in_fence(DurableBrokerFence& fence, const PreloadFenceRecord& record,
                              const ResolvedBuildScope& scope);
// The bound controller joins a fence that records this session and no children.
Status record_preparing_controller_in_fence(DurableBrokerFence& fence, const PreloadFenceRecord& record,
                                            const DurableProcessIdentity& controller);
// The bound builder joins a fence that records this session and controller.
Status record_preparing_builder_in_fence(DurableBrokerFence& fence, const PreloadFenceRecord& record,
                                         const DurableProcessIdentity& controller,
                                         const DurableProcessIdentity& builder);
// READY came: Ready (Stopping stays), no request attempted, the scope's request fields.
Status complete_preload_in_fence(DurableBrokerFence& fence, const PreloadFenceRecord& record,
                                 const DurableProcessIdentity& controller, const DurableProcessIdentity& builder,
                                 const ResolvedBuildScope& scope);

// The controller's first line must be "VLJPS\tPORT\t{port}"; it is awaited until the start-up
// deadline, watching the controller's life and the stop flag.
Result<std::uint16_t> wait_for_controller_port(ControllerLineSource& lines, const platform::SpawnedChild& controller,
                                               const std::atomic<bool>& stop, rt::Deadline startup_deadline);

// The rest of a port line: decimal digits (a leading plus accepted) from 1 to 65535.
Result<std::uint16_t> parse_controller_port(std::string_view digits);

}  // namespace velmora::headless_jps
