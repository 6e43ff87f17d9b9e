#pragma once
// The broker's Build path: admission of one Build against the READY compiler (the broker's own
// state, the request normalised to the selected Make policy, a read-only proof that request and
// generation still match, a dry run answered), then the compiler's memory, the frozen source
// batch, a second read-only proof of the memory profile, one short reacquisition of the claim and
// the hand-over to the build worker; and, once the worker has finished, the completion: the reply,
// the batch committed or restored, the operating peak learned, and a replacement compiler
// preloaded or the broker stopping.
//
// Everything runs on the broker loop's task except the worker, which owns the compiler and the
// batch until it returns its execution. A refusal that leaves the compiler usable is answered at
// once; one that leaves it in doubt retires it: its children are settled without a request and
// the broker stops.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "build_memory_tuning/operating_peak_history.hpp"
#include "jps_broker/active_resident_memory_owner.hpp"
#include "jps_broker/broker_loop_state.hpp"
#include "jps_broker/broker_validation.hpp"
#include "jps_memory/full_build_memory.hpp"
#include "jps_launch/generation_revalidation.hpp"
#include "jps_watch/generation_write_window.hpp"
#include "jps_broker/headless_build_memory_admission.hpp"
#include "jps_memory/memory_observation.hpp"
#include "jps_compiler/prepared_jps_build.hpp"
#include "jps_broker/ravuz_guard.hpp"
#include "jps_watch/source_journal.hpp"
#include "platform/unique_fd.hpp"
#include "rt/synchronized.hpp"

namespace velmora::headless_jps {

inline constexpr std::chrono::seconds kBuildValidationBound{180};

// What the hand-over moves into the build worker.
struct BuildHandOver {
  PreparedJpsBuild build;
  FsDelta batch;
  bool rescan = true;
  std::optional<std::filesystem::path> cancel_marker;
  std::shared_ptr<std::atomic<bool>> stop;  // the build stop flag
  GenerationDeliveryGuard guard;
  PreparedJpsBuild::RunSlots slots;
  std::optional<WarmBuildOperatingPeakPlan> peak_plan;
  std::optional<full_build_memory::Context> full_build;
  std::uint64_t compiler_heap_mebibytes = 0;
  std::uint64_t full_claim_mebibytes = 0;
  // Released once the worker has handed back its execution.
  ravuz_guard::Permit permit;
  active_resident_memory::native::RetirementGuard retirement;
};

// Runs the request on the handed-over compiler and gives its outcome; the compiler's children are
// settled when it returns. The engine's is `PreparedJpsBuild::run`.
using BuildWorkerBody = std::function<HeadlessJpsBuildOutcome(BuildHandOver& hand_over)>;

// The engine's body: `PreparedJpsBuild::run` over the hand-over, with the world's services.
BuildWorkerBody prepared_build_run_worker(PreparedJpsBuild::RunServices services);

// The worker's execution: the body's outcome with the request's memory line, the full-build
// assessment when the hand-over asked for one, and the plan's operating-peak key and peak.
PreparedJpsBuildExecution run_build_worker(const BuildWorkerBody& body, BuildHandOver& hand_over);

// The replacement preload after a delivered Build: new flags and identity cell, the launch's
// preparation with `replacement` set.
struct ReplacementPreloadFlags {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> done;
  std::shared_ptr<PublishedPreloadIdentity> published;
  std::optional<std::uint64_t> reuse_hint_mebibytes;
  // Over the native watcher, the guard whose windows prove the replacement builder's preload.
  std::optional<GenerationDeliveryGuard> delivery_guard{};
};
using ReplacementPreloadStarter = std::function<Result<PreloadTask<PreparedJpsBuild>>(ReplacementPreloadFlags flags)>;

// What the Build path reads beyond the loop state.
struct BrokerBuildContext {
  std::optional<HeadlessBuildMemoryAdmission> admission;
  std::optional<build_memory_tuning::BuildOperatingPeakHistory> history;
  // What the admission's plan was resolved with; the memory-profile proof reads the same.
  build_memory_policy::PlanSeams memory_seams;
  bool block_build_on_low_memory = true;
  ReadyJpsOwnershipInspection inspect_ownership;
  ServerActivityCheck server_activity;
  // Where the external-execution fence is read (the account's own when none).
  std::optional<std::filesystem::path> account_home;
  // The read-only proof of a Build request (`build_request_job` over the two checks above unless
  // given) and the launch's re-resolution after a Build (`rediscover_matching_generation`).
  std::function<broker_validation::ValidationJob(const PreparedJpsBuild&, HeadlessJpsBuildRequest)> build_job;
  std::function<Status(const ValidatedBuildMainLaunch&, const std::string&)> rediscover_generation;
  BuildWorkerBody worker;
  ReplacementPreloadStarter start_replacement_preload;
  // Looked at when a Build is admitted; tests shorten them.
  std::chrono::milliseconds validation_bound = kBuildValidationBound;
  // The quiescence wait after a clean Build with work: one sample every `quiescence_tick`,
  // `quiescence_quiet` without a change, at most `quiescence_limit`.
  std::chrono::milliseconds quiescence_tick{25};
  std::chrono::milliseconds quiescence_quiet{300};
  std::chrono::milliseconds quiescence_limit{3000};
};

// The settled unexecuted compiler's reply: `error` with the reason, delivered only when the
// settlement failed (its error then joined to the reason, which the caller keeps).
BrokerWireResponse broker_precommit_error(const std::optional<std::string>& settlement_failure, std::string& reason);
// Settles the compiler taken out of the READY slot, records the reason as the shutdown error,
// starts stopping and returns the reply.
BrokerWireResponse plan_broker_precommit_retirement(std::string reason, PreparedJpsBuild& ready,
                                                    std::optional<std::string>& shutdown_error, bool& stopping);

// The read-only proof of a Build request against the READY compiler.
broker_validation::ValidationJob build_request_job(const PreparedJpsBuild& ready, HeadlessJpsBuildRequest request,
                                                   ReadyJpsOwnershipInspection inspect_ownership,
                                                   ServerActivityCheck server_activity);

// One authenticated Build: answered now, or handed to a new build worker whose connection the
// completion answers. Fails only when the RAvuz gate cannot be read: the broker then ends at once
// and the Build gets no answer.
Status handle_broker_build(BrokerLoopState& state, BrokerBuildContext& context, HeadlessJpsBuildRequest request,
                           platform::UniqueFd connection);

// Loop step 2: when the build worker has finished, its completion.
void look_after_finished_build(BrokerLoopState& state, BrokerBuildContext& context);

// A completed outcome becomes `cancelled` (still delivered) once a Stop was accepted during it.
HeadlessJpsBuildOutcome reconcile_completed_outcome_after_accepted_stop(HeadlessJpsBuildOutcome outcome,
                                                                        bool stop_accepted);

}  // namespace velmora::headless_jps
