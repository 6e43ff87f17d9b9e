#pragma once
// The broker's one claim in the per-user build-memory registry for its warm compiler. The broker
// process supervises the reservation; once BuildMain is spawned and attested the reservation is
// bound to that exact process. The claim is taken by the preload, suspended while the compiler
// idles READY with no request, re-taken in one short attempt before each Build and settled once
// the broker's children are proved gone.
//
// The registry lives in a module above this one, so the admission holds it through
// `BrokerMemoryRegistry`; build_memory_admission supplies the host's. Copies of the admission are
// independent values that share the registry handle: the broker keeps one and gives one to each
// preload.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "build_memory_policy/plan.hpp"
#include "build_memory_tuning/profile_key.hpp"
#include "error/result.hpp"
#include "jps_state/broker_fence.hpp"
#include "jps_broker/broker_validation.hpp"
#include "jps_memory/build_memory_plan.hpp"
#include "jps_state/fence_handle.hpp"
#include "jps_memory/memory_observation.hpp"
#include "jps_broker/preload_task.hpp"
#include "jps_compiler/prepared_jps_build.hpp"
#include "jps_broker/ravuz_guard.hpp"
#include "jps_launch/validated_launch.hpp"
#include "rt/deadline.hpp"
#include "rt/one_shot.hpp"

namespace velmora::headless_jps {

// The compiler a reservation is bound to: the heap BuildMain was launched with and its exact
// process.
struct BuildMemoryCompilerBinding {
  std::optional<std::uint64_t> maximum_heap_mebibytes;
  DurableProcessIdentity process;
  bool operator==(const BuildMemoryCompilerBinding&) const = default;
};

// What every registry operation names the broker's reservation by.
struct BrokerClaimIdentity {
  std::string profile_digest;
  std::filesystem::path project_root;
  DurableProcessIdentity supervisor;
};

// One bounded attempt's answer: a reservation, or none (with the host's refusal when it refused).
struct BrokerClaimAttempt {
  PreloadReservation reservation;
  std::optional<std::string> capacity_observation;
};

// The host build-memory registry as the broker's admission uses it. The claim of every request is
// the plan's: its heap term, its full admission claim (also the commit claim) and its host.
class BrokerMemoryRegistry {
 public:
  virtual ~BrokerMemoryRegistry() = default;
  virtual bool capacity_enforcement() const = 0;
  virtual void set_capacity_enforcement(bool on) = 0;
  // Acquires or reuses the supervisor's reservation (bound to `compiler` when given), waiting for
  // capacity until `deadline`: no reservation when the deadline came first.
  virtual Result<BrokerClaimAttempt> acquire_for_supervisor(const ResolvedHeadlessBuildMemoryPlan& plan,
                                                            const BrokerClaimIdentity& identity,
                                                            const std::optional<BuildMemoryCompilerBinding>& compiler,
                                                            rt::Clock::time_point deadline) const = 0;
  // One attempt to re-take the supervisor's suspended claim for its bound compiler, with the
  // learned operating peak as the operating claim when there is one. A deadline passing during
  // the attempt is no reservation. A reservation bound to another compiler fails with
  // `kReservationOfAnotherGeneration`.
  virtual Result<BrokerClaimAttempt> try_acquire_bound_claim_once(
      const ResolvedHeadlessBuildMemoryPlan& plan, const BrokerClaimIdentity& identity,
      const BuildMemoryCompilerBinding& compiler, std::optional<std::uint64_t> operating_peak_mebibytes,
      const std::optional<std::filesystem::path>& cancel_marker, rt::Clock::time_point deadline) const = 0;
  virtual Status suspend_bound_supervisor_claim(const BrokerClaimIdentity& identity,
                                                const BuildMemoryCompilerBinding& compiler) const = 0;
  virtual Status settle_supervisor_after_children_terminal(const BrokerClaimIdentity& identity) const = 0;
};

using BrokerMemoryRegistryOpener = std::function<Result<std::shared_ptr<BrokerMemoryRegistry>>()>;

inline constexpr std::string_view kAttestedCompilerMismatch =
    "attested standalone BuildMain does not match its build-memory admission plan";
inline constexpr std::string_view kReservationOfAnotherGeneration =
    "exact READY broker compiler generation does not match its durable build-memory reservation; the existing record "
    "was preserved";

struct AttestedCompilerBound {
  PreloadReservation reservation;
};
struct AttestedCompilerBindStopped {};
using AttestedCompilerBindOutcome =
    std::variant<AttestedCompilerBound, AttestedCompilerBindStopped, std::string /* the failure */>;

struct AttestedClaimAcquired {
  PreloadReservation reservation;
};
// The attempt ended without admission: the Build waits for memory.
struct AttestedClaimNotAcquired {
  std::optional<std::string> capacity_observation;
  // "standalone JPS Build is waiting for memory capacity: {}", or "... for a complete
  // memory-admission observation" without one.
  std::string waiting_message() const;
};
using AttestedClaimReacquisition = std::variant<AttestedClaimAcquired, AttestedClaimNotAcquired>;

inline constexpr std::chrono::milliseconds kReacquisitionAttempt{250};

class HeadlessBuildMemoryAdmission {
 public:
  // Resolves the launch's plan (its text unchanged on failure), opens the registry (its error's
  // text) and sets the registry's capacity enforcement to `block_build_on_low_memory`. The
  // registry is not touched otherwise.
  static std::expected<HeadlessBuildMemoryAdmission, std::string> for_broker(
      const ValidatedBuildMainLaunch& launch, const DurableProcessIdentity& supervisor, bool block_build_on_low_memory,
      const BrokerMemoryRegistryOpener& open_registry, const build_memory_policy::PlanSeams& seams = {});

  // The prepared build's BuildMain, when it runs for this project with the plan's heap.
  std::expected<BuildMemoryCompilerBinding, std::string> attested_compiler_binding(
      const PreparedJpsBuild& prepared) const;
  std::expected<BuildMemoryCompilerBinding, std::string> attested_compiler_binding(
      const std::filesystem::path& project_root, std::uint64_t launched_heap_mebibytes,
      const DurableProcessIdentity& build_main) const;

  // The preload's first admission: the supervisor's reservation, waited for on a thread of its
  // own until granted or abandoned (the receiver dropped).
  rt::OneShot<Result<PreloadReservation>>::Receiver start_supervisor_admission() const;
  // The profile's workload claim is still the plan's.
  Status require_claim_unchanged() const;
  // The registry records the exact BuildMain with the claim, on a thread of its own.
  rt::OneShot<Result<PreloadReservation>>::Receiver start_compiler_binding(
      const BuildMemoryCompilerBinding& binding) const;
  // The bind raced against `stop`, the bind looked at first on every wake-up: the stop wins only
  // while the bind is still pending.
  AttestedCompilerBindOutcome bind_attested_compiler(const BuildMemoryCompilerBinding& binding,
                                                     const std::atomic<bool>& stop) const;

  // Suspends the bound claim while the compiler idles READY, under the fence handle's lock from
  // the re-read of the fence file to the end of the registry call. `after_boundary` runs once the
  // boundary and ownership were proved, before the last look at `stop` (tests stop there).
  Status suspend_attested_compiler_claim_while_ready(const PreparedJpsBuild& prepared,
                                                     const BuildMemoryCompilerBinding& binding,
                                                     DurableBrokerFenceHandle& fence, const std::atomic<bool>& stop,
                                                     const std::function<void()>& after_boundary = {}) const;
  // The registry step of the suspension.
  Status suspend_attested_compiler_claim(const BuildMemoryCompilerBinding& binding) const;

  // One attempt of at most 250 ms to re-take the suspended claim before a Build.
  std::expected<AttestedClaimReacquisition, std::string> try_reacquire_attested_compiler_claim(
      const broker_validation::ValidatedMemoryProfile& profile, const BuildMemoryCompilerBinding& binding,
      const std::optional<WarmBuildOperatingPeakPlan>& warm_peak,
      const std::optional<std::filesystem::path>& cancel_marker) const;

  Status settle_after_children_terminal() const;

  // What a Build request's read-only memory validation must find.
  broker_validation::MemoryProfileFigures memory_profile_figures() const;

  const ResolvedHeadlessBuildMemoryPlan& plan() const noexcept { return plan_; }
  const std::filesystem::path& project_root() const noexcept { return identity_.project_root; }
  const DurableProcessIdentity& supervisor() const noexcept { return identity_.supervisor; }
  bool capacity_enforcement() const { return registry_->capacity_enforcement(); }

 private:
  HeadlessBuildMemoryAdmission(ResolvedHeadlessBuildMemoryPlan plan, BrokerClaimIdentity identity,
                               std::shared_ptr<BrokerMemoryRegistry> registry, build_memory_policy::PlanSeams seams)
      : plan_(std::move(plan)),
        identity_(std::move(identity)),
        registry_(std::move(registry)),
        seams_(std::move(seams)) {}

  rt::OneShot<Result<PreloadReservation>>::Receiver start_acquisition(
      std::optional<BuildMemoryCompilerBinding> compiler) const;

  ResolvedHeadlessBuildMemoryPlan plan_;
  BrokerClaimIdentity identity_;
  std::shared_ptr<BrokerMemoryRegistry> registry_;
  build_memory_policy::PlanSeams seams_;
};

// A preload's steps in the broker: the project's gate, the lease check, the broker's admission
// and the preparation it is given; the suspension uses the prepared build's own fence handle.
class AdmissionPreloadSteps final : public PreloadSteps<PreparedJpsBuild, BuildMemoryCompilerBinding> {
 public:
  using Prepare = std::function<std::expected<PreparedJpsBuild, std::string>(const std::atomic<bool>& stop)>;

  AdmissionPreloadSteps(HeadlessBuildMemoryAdmission admission, std::shared_ptr<const ravuz_guard::Gate> gate,
                        Prepare prepare, std::optional<std::filesystem::path> account_home = std::nullopt)
      : admission_(std::move(admission)),
        gate_(std::move(gate)),
        prepare_(std::move(prepare)),
        account_home_(std::move(account_home)) {}

  PreloadGateOutcome take_gate(const std::atomic<bool>& stop) override;
  Status check_lease_plan() override;
  rt::OneShot<Result<PreloadReservation>>::Receiver start_admission() override;
  Status require_claim_unchanged() override;
  std::expected<PreparedJpsBuild, std::string> prepare(const std::atomic<bool>& stop) override;
  std::expected<BuildMemoryCompilerBinding, std::string> attested_binding(const PreparedJpsBuild& prepared) override;
  rt::OneShot<Result<PreloadReservation>>::Receiver start_binding(const BuildMemoryCompilerBinding& binding) override;
  Status suspend_claim_while_ready(PreparedJpsBuild& prepared, const BuildMemoryCompilerBinding& binding,
                                   const std::atomic<bool>& stop) override;

 private:
  HeadlessBuildMemoryAdmission admission_;
  std::shared_ptr<const ravuz_guard::Gate> gate_;
  Prepare prepare_;
  std::optional<std::filesystem::path> account_home_;
};

}  // namespace velmora::headless_jps
