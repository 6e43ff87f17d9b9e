#pragma once
// One warm compiler: the running build controller and BuildMain, prepared for exactly one
// request, with their identities, the controller's line channel and standard input, the output
// tails, the attestation channel and the durable fence. The record is moved, never shared: it
// lives in the broker's READY slot or on the one worker that runs a request with it; only the
// tails, the attestation and the fence handle inside it are shared, each behind its own lock.
//
// Dropping a record whose children were not proved settled settles both at once and removes
// the pair from the fence when both were reaped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "jps_state/broker_fence.hpp"
#include "jps_records/build_records.hpp"
#include "jps_launch/build_scope.hpp"
#include "jps_records/build_transcript.hpp"
#include "jps_watch/buildmain_attestation_channel.hpp"
#include "jps_compiler/child_settlement.hpp"
#include "jps_compiler/controller_protocol.hpp"
#include "jps_state/fence_handle.hpp"
#include "jps_memory/full_build_memory.hpp"
#include "jps_watch/generation_write_window.hpp"
#include "jps_compiler/request_boundary_probes.hpp"
#include "jps_memory/request_peak_sampler.hpp"
#include "jps_launch/selected_application.hpp"
#include "jps_watch/source_journal.hpp"
#include "jps_records/status_records.hpp"
#include "jps_records/tail_capture.hpp"
#include "jps_launch/validated_launch.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "rt/synchronized.hpp"

namespace velmora::headless_jps {

struct JpsBuildPreparation;

class PreparedJpsBuild {
 public:
  // What a successful preparation hands over. The children's standard streams have been taken
  // out (the controller's stdin into `controller_stdin`, the rest into the line reader and the
  // tails); the port line and READY have been consumed from `protocol_lines`.
  struct Parts {
    std::shared_ptr<ProtocolChannel> protocol_lines;
    ValidatedBuildMainLaunch launch;
    std::string application;
    ResolvedBuildScope scope;
    std::string session_id;
    DurableProcessIdentity controller_identity;
    DurableProcessIdentity builder_identity;
    platform::SpawnedChild controller;
    platform::SpawnedChild builder;
    TailCapture controller_stderr;
    TailCapture builder_stdout;
    TailCapture builder_stderr;
    std::shared_ptr<GuardedBuildMainAttestation> attestation;
    std::shared_ptr<DurableBrokerFenceHandle> fence;
    std::uint64_t fs_state_ordinal = 0;
    platform::UniqueFd controller_stdin;
  };

  // Grants the staged-only authority, with the children-settled flag clear and the request
  // write state "not_attempted".
  explicit PreparedJpsBuild(Parts parts);
  PreparedJpsBuild(PreparedJpsBuild&&) noexcept = default;
  // The record moved over is dropped first, as a drop would.
  PreparedJpsBuild& operator=(PreparedJpsBuild&&) noexcept = default;
  PreparedJpsBuild(const PreparedJpsBuild&) = delete;
  PreparedJpsBuild& operator=(const PreparedJpsBuild&) = delete;
  ~PreparedJpsBuild() = default;

  const std::shared_ptr<ProtocolChannel>& protocol_lines() const noexcept { return state_->parts.protocol_lines; }
  const ValidatedBuildMainLaunch& launch() const noexcept { return state_->parts.launch; }
  const std::string& application() const noexcept { return state_->parts.application; }
  const ResolvedBuildScope& scope() const noexcept { return state_->parts.scope; }
  ResolvedBuildScope& scope() noexcept { return state_->parts.scope; }
  const std::string& session_id() const noexcept { return state_->parts.session_id; }
  const DurableProcessIdentity& controller_identity() const noexcept { return state_->parts.controller_identity; }
  const DurableProcessIdentity& builder_identity() const noexcept { return state_->parts.builder_identity; }
  platform::SpawnedChild& controller() noexcept { return state_->parts.controller; }
  platform::SpawnedChild& builder() noexcept { return state_->parts.builder; }
  const platform::SpawnedChild& controller() const noexcept { return state_->parts.controller; }
  const platform::SpawnedChild& builder() const noexcept { return state_->parts.builder; }
  const TailCapture& controller_stderr() const noexcept { return state_->parts.controller_stderr; }
  const TailCapture& builder_stdout() const noexcept { return state_->parts.builder_stdout; }
  const TailCapture& builder_stderr() const noexcept { return state_->parts.builder_stderr; }
  // The three tails, as outcomes and failure texts render them.
  CompilerOutputTails output_tails() const {
    return {state_->parts.controller_stderr, state_->parts.builder_stdout, state_->parts.builder_stderr};
  }
  const std::shared_ptr<GuardedBuildMainAttestation>& attestation() const noexcept { return state_->parts.attestation; }
  const std::shared_ptr<DurableBrokerFenceHandle>& fence() const noexcept { return state_->parts.fence; }
  std::uint64_t fs_state_ordinal() const noexcept { return state_->parts.fs_state_ordinal; }
  int controller_stdin() const noexcept { return state_->parts.controller_stdin.get(); }
  // Ends the controller's input once its terminal line was read: its input loop sees the end and
  // the controller exits without waiting on a blocked read. Nothing is written to it afterwards.
  void close_controller_input() noexcept { state_->parts.controller_stdin.reset(); }

  // Turns a validated launch into a warm compiler (compiler_preparation.hpp): the controller
  // compiled and started, BuildMain started on its port and attestation channel, READY taken and
  // every step recorded in the fence. A failure is one text, its children settled.
  static std::expected<PreparedJpsBuild, std::string> prepare(JpsBuildPreparation preparation);

  // One process of the project's standalone ownership scan, as jps_ownership's scan (above this
  // module) reports it once the builder announced its terminal bound.
  struct OwnershipScanProcess {
    enum class Kind : std::uint8_t { Studio, BuildMain };
    enum class Relation : std::uint8_t { Owns, Ambiguous, NotOwner };
    Kind kind = Kind::Studio;
    Relation relation = Relation::Ambiguous;
    std::uint32_t pid = 0;
    std::optional<std::string> instance_id;  // none when it could not be established
    std::string reason;                      // "exact_arguments_unavailable", ..., "unspecified"
  };
  struct OwnershipScan {
    std::vector<OwnershipScanProcess> processes;  // in scan order
    bool complete = false;
  };
  // What a request asks of the world beyond the broker; the engine's come from jps_ownership and
  // host memory (both above this module), a test's from itself.
  struct RunServices {
    RequestBoundaryProbes probes;
    // No process but the given own builder (none: no process at all) owns the project's JPS state.
    HeadlessJpsOwnershipProof prove_ownership;
    // The project's owners, expecting the broker's own builder.
    std::function<Result<OwnershipScan>(const std::filesystem::path& project_root,
                                        const DurableProcessIdentity& expected_builder)>
        scan_ownership;
    std::shared_ptr<RequestPeakSampler> sampler;
  };
  // The broker's cells a request fills: the delivery time at the commit boundary (the broker may
  // read it while the request runs), the request peak in MiB at the terminal bound (none when no
  // trustworthy peak was isolated) and the wall-clock instant both children were found settled.
  // The last two are written only by `run` and read once it returned.
  struct RunSlots {
    std::shared_ptr<rt::Synchronized<std::optional<std::chrono::system_clock::time_point>>> delivery_time =
        std::make_shared<rt::Synchronized<std::optional<std::chrono::system_clock::time_point>>>();
    std::shared_ptr<rt::Synchronized<std::optional<std::uint64_t>>> request_peak_mebibytes =
        std::make_shared<rt::Synchronized<std::optional<std::uint64_t>>>();
    std::shared_ptr<rt::Synchronized<std::optional<WallInstant>>> settlement_time =
        std::make_shared<rt::Synchronized<std::optional<WallInstant>>>();
  };
  // Runs exactly one admitted request on this compiler (prepared_build_run.cpp): the durable
  // request record, STAGE, its acknowledgement, the pre-commit checks, COMMIT inside the request's
  // generation window, the durable delivery record, then supervision until RESULT and the outcome.
  // The cancel flag (read with acquire ordering) or an existing cancel marker asks it to stop.
  // Both children are settled before it returns, whatever happened; every failure is an outcome.
  static HeadlessJpsBuildOutcome run(PreparedJpsBuild build, FsDelta delta, bool rescan,
                                     std::optional<std::filesystem::path> cancel_marker,
                                     std::shared_ptr<const std::atomic<bool>> cancel, GenerationDeliveryGuard guard,
                                     RunSlots slots, RunServices services);

  // A request's hand-over (prepared_build_request.cpp). STAGE marks the request write attempted
  // before its one bounded write; each acknowledgement is one receive of at most 2 s; the
  // delivery record moves the fence from attempted to delivered, and only then the record.
  //
  // Before anything is recorded: the fs_state ordinal still the one read at READY, the request
  // ordinal (the next one, within a Java long, or the current one for a rescan, which sends
  // none) and the STAGE payload of the batch. A failure's text is the request's reason.
  struct RequestStage {
    std::uint64_t preload_ordinal = 0;  // read now, equal to the one read at READY
    std::uint64_t request_ordinal = 0;
    bool rescan = false;
    std::string payload;
  };
  Result<RequestStage> plan_request_stage(const FsDelta& delta, bool rescan) const;
  Status stage_build_payload(std::string_view payload);
  Status wait_for_request_stage_ack();
  Status wait_for_request_delivery_ack();
  Status confirm_request_delivered();
  // The final commit boundary, run inside the request window's activation: no cancel (looked at
  // before and after the fence check), the staged request still exactly in the fence, the
  // broker's memory baseline (none when it cannot be sampled), the delivery time, and the
  // staged-only authority consumed just before "COMMIT\n" is written.
  struct CommitBoundary {
    const std::atomic<bool>& cancel;
    const std::optional<std::filesystem::path>& cancel_marker;
    std::uint64_t request_ordinal = 0;
    bool rescan = false;
    RequestPeakSampler& sampler;
    rt::Synchronized<std::optional<std::chrono::system_clock::time_point>>& delivery_time;
  };
  Result<std::optional<CommitMemoryBaseline>> commit_staged_request(const CommitBoundary& boundary);
  // Gives the request back unexecuted: `unavailable` once the children are settled, else a
  // delivered `failed` that forbids any fallback.
  HeadlessJpsBuildOutcome unavailable_before_request(std::string reason);

  // The one-shot authority to treat a staged request as never committed.
  bool holds_staged_only_authority() const noexcept { return state_->staged_only_authority; }
  // Reads the authority and clears it in one step: true only for the one call that took it.
  bool take_staged_only_authority() noexcept { return std::exchange(state_->staged_only_authority, false); }

  bool children_settled() const noexcept { return state_->children_settled; }
  // Set once a settlement proved both children reaped; never cleared.
  void mark_children_settled() noexcept { state_->children_settled = true; }

  JpsRequestWriteState request_write_state() const noexcept { return state_->request_write_state; }
  void set_request_write_state(JpsRequestWriteState state) noexcept { state_->request_write_state = state; }

  // What Status and the selection checks show of this compiler.
  HeadlessJpsIdentity identity() const;
  // The pair as the fence records it, for the settled-children fence change.
  SettledPairFenceRecord settled_pair_record() const;

  // One non-blocking "CANCEL\n" to the controller's standard input, its flags restored.
  static Status send_cancel(int controller_stdin);

  // The plain settlement: controller, then BuildMain, under one deadline of 15 s. The flag is
  // left to the caller.
  ChildSettlement settle_children_inner(bool require_successful_exit);

  // Settlement variants. Each ends both children exactly (15 s shared, then 5 s of force grace
  // per child) before it returns; every failure is text in the settlement, never a call failure.
  //
  // A stop of a pair recorded in the fence: "CANCEL" first when no request write was attempted,
  // then the plain settlement, recorded in the fence.
  ChildSettlement settle_children_for_recorded_stop(bool reset_request_write_state);
  ChildSettlement settle_children_for_shutdown();
  // Gives a request back unexecuted: none when the children are settled, nothing was delivered
  // and the staged-only authority was taken, so another build path may run it. Sets the
  // children-settled flag from the settlement.
  std::optional<std::string> settle_before_unexecuted_return();
  // The three closes of a request's generation-write window once both children were reaped:
  // after a delivered request (non-zero exits reported when recorded), before the request write
  // (the staged request was never committed), and for a request-free clean maintenance (which
  // writes "CANCEL" first unless the caller already did). They leave the fence to the window's
  // finalization.
  ChildSettlement settle_children_with_generation_window(GenerationDeliveryWindow& window);
  ChildSettlement settle_children_before_request_write_with_generation_window(GenerationDeliveryWindow& window);
  ChildSettlement settle_request_free_clean_maintenance_children_with_generation_window(
      GenerationDeliveryWindow& window, bool cancel_already_written);
  // Removes a settled pair from the fence (a failure is appended; the fence stays as it was) and
  // reports a non-zero exit with the three tails when the settlement requires success.
  ChildSettlement record_settled_children_in_fence(ChildSettlement settlement, bool reset_request_write_state);

  // The terminal-bound rendezvous with BuildMain, each step one operation of its attestation
  // under the attestation lock: armed once with the request's purpose, the bound the builder
  // announced (none yet), its acknowledgement, and the builder's FINAL for it (within 5 s).
  Status arm_buildmain_attestation(GenerationWindowPurpose purpose);
  Result<std::optional<std::uint64_t>> pending_buildmain_terminal_bound();
  // The file name of the builder's terminal canary, which the native watcher maps to its bound.
  Result<std::string> buildmain_terminal_canary_name();
  Status acknowledge_buildmain_terminal_bound(std::uint64_t bound);
  Status wait_buildmain_final_terminal_bound(std::uint64_t bound);
  // Stopped once the builder's bound has been recorded, so a wait for controller lines can end
  // and acknowledge it at once.
  Result<std::stop_token> buildmain_terminal_bound_recorded();

  // Request boundaries. Each check proves from the live children, a fresh scan or the fence
  // file read now that nothing changed, and returns the first refusal's text; none writes
  // anything. The checks that read the fence file hold the handle's lock from the read to the
  // end of their comparison.
  //
  // Both children still run. Exited children stay unreaped for their settlement.
  Status validate_children_alive();
  // Children alive, the same generation rediscovered, no target server for a project rebuild,
  // and this BuildMain the project's only JPS owner.
  Status validate_prewrite_health(const RequestBoundaryProbes& probes);
  // The request fingerprint is well formed, matches its frozen payload and the held fence.
  Status validate_frozen_request_identity();
  // The fence on disk still records exactly this staged, uncommitted request and its live
  // processes.
  Status validate_durable_precommit_fence(std::uint64_t fs_event_ordinal, bool fs_needs_rescan);
  // A staged request may be treated as never executed: the settlement proved both children
  // reaped and the fence on disk shows the pair removed and the request reset. Takes the
  // staged-only authority on success only.
  Status validate_staged_only_retry_safety(const ChildSettlement& settlement);
  // The READY compiler has run no request and the fence on disk records exactly this pair.
  Status validate_request_free_ready_boundary();

  // Rebinds this request-free READY compiler to the full project rebuild before a full-build
  // diagnostic request: the fence records the new request under its lock, then the record takes
  // the scope. Nothing goes to the controller; the next STAGE carries the new scope.
  Status bind_full_rebuild_scope(ResolvedBuildScope scope);

 private:
  struct State {
    explicit State(Parts parts) : parts(std::move(parts)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();

    Parts parts;
    bool staged_only_authority = true;
    bool children_settled = false;
    JpsRequestWriteState request_write_state = JpsRequestWriteState::NotAttempted;
  };
  std::unique_ptr<State> state_;  // none once moved from
};

// What the broker's build worker hands back to the request loop: the outcome of `run` with the
// request's memory observation appended, the full-build memory assessment when one was asked for,
// the operating-peak key of the request and the learned peak its plan gave it (the replacement
// preload's reuse hint after a clean build), and the request peak and settlement time from the
// run's slots.
struct PreparedJpsBuildExecution {
  HeadlessJpsBuildOutcome outcome;
  std::optional<full_build_memory::Assessment> assessment;
  std::optional<build_memory_tuning::BuildOperatingPeakKey> operating_peak_key;
  std::optional<std::uint64_t> learned_operating_peak_mebibytes;
  std::optional<std::uint64_t> request_peak_mebibytes;
  std::optional<WallInstant> settlement_time;
};

// The fence change of a live broker whose recorded children were settled through their durable
// identities: no generation or identity check, the request write state untouched.
Status apply_live_broker_recorded_children_fence_change(DurableBrokerFence& fence);

// Finalizes the request's window after its settlement (stage 0 before the request write, 1 for a
// clean maintenance, 2 after it) and records the settlement in the fence, resetting the recorded
// request for a settlement before the request write.
ChildSettlement finalize_generation_window_after_settlement(ChildSettlement settlement,
                                                            GenerationDeliveryWindow& window, PreparedJpsBuild& build,
                                                            std::uint8_t stage);

// The request's memory peak in MiB (rounded up), isolated from the commit baseline and the
// broker's samples now; none whenever a sample fails, the fence's broker is not the baseline's
// instance, or no trustworthy peak remains. Never fails.
std::optional<std::uint64_t> capture_request_peak_at_terminal_bound(DurableBrokerFenceHandle& fence,
                                                                    const CommitMemoryBaseline& baseline,
                                                                    RequestPeakSampler& sampler);

// A failure before the commit as the request's outcome, by the retry safety the caller proved
// after settling the children: refused, `failed` and possibly delivered; proved, `cancelled` or
// `unavailable` (the caller may fall back).
HeadlessJpsBuildOutcome precommit_failure_outcome(const PreparedJpsBuild& build, const Status& retry_safety,
                                                  std::string reason, bool cancelled);

}  // namespace velmora::headless_jps
