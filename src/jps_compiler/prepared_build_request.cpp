// The two-step hand-over of one request to the controller: the non-executable STAGE and its
// acknowledgement, the final commit boundary, the delivery acknowledgement of COMMIT, and the
// durable delivery record.

#include <fmt/format.h>

#include <limits>

#include "jps_compiler/build_cancellation.hpp"
#include "jps_records/build_transcript.hpp"
#include "jps_compiler/child_settlement.hpp"
#include "jps_records/controller_failure.hpp"
#include "jps_state/fs_state_ordinal.hpp"
#include "jps_compiler/prepared_jps_build.hpp"
#include "jps_launch/scoped_build_payload.hpp"

namespace velmora::headless_jps {
namespace {

// Each call of await_acknowledgement starts its own deadline from this value, so the stage wait
// and the delivery wait are bounded separately and together can take about four seconds.
constexpr std::chrono::seconds kAcknowledgementWait{2};
// BuildMain keeps the ordinal in a Java long.
constexpr std::uint64_t kLargestJavaLong = 9'223'372'036'854'775'807ULL;

// One wait function serves both acknowledgements and differs only in these texts. The views point
// at string literals, so they stay valid for the whole run.
struct AcknowledgementTexts {
  std::string_view expected;
  std::string_view unexpected;  // "{}" the line
  std::string_view silent;
  std::string_view disconnected;
};

constexpr AcknowledgementTexts kStageAcknowledgement{
    "VLJPS\tSTAGED", "unexpected JPS controller line before stage acknowledgement `{}`",
    "JPS controller did not acknowledge the non-executable request stage",
    "JPS controller disconnected before acknowledging the request stage"};
constexpr AcknowledgementTexts kDeliveryAcknowledgement{
    "VLJPS\tDELIVERED", "unexpected JPS controller line before delivery acknowledgement `{}`",
    "JPS controller did not acknowledge request delivery",
    "JPS controller disconnected before acknowledging request delivery"};

VelmoraError request_failure(std::string text) { return VelmoraError::message(std::move(text)); }

// Takes exactly one item from the channel and judges it; nothing is skipped while looking for the
// expected line. Any other line, a protocol error, silence or a closed channel therefore ends the
// hand-over with a failure that names which of these happened.
Status await_acknowledgement(ProtocolChannel& lines, const AcknowledgementTexts& texts) {
  auto item = lines.pop(rt::Deadline::after(kAcknowledgementWait), rt::Interrupt::none());
  if (std::holds_alternative<rt::Closed>(item)) return request_failure(std::string(texts.disconnected));
  // No interrupt is passed to the pop, so a wake is reported as silence, and a cancel request does
  // not shorten this wait.
  if (std::holds_alternative<rt::Wake>(item)) return request_failure(std::string(texts.silent));
  const ProtocolItem& received = std::get<ProtocolItem>(item);
  if (const auto* error = std::get_if<ProtocolError>(&received)) return request_failure(error->text);
  const std::string& line = std::get<ProtocolLine>(received).text;
  // The whole line must match: a STAGED line with anything appended is not an acknowledgement.
  if (line == texts.expected) return ok();
  // A failure line from the controller is decoded first, so that its own reason is reported
  // instead of the generic text about an unexpected line.
  if (recognize_controller_line(line) == ControllerLineKind::Failure) {
    return request_failure(decode_controller_failure(line));
  }
  // The template is chosen at run time, so fmt cannot check it during compilation. Each
  // `unexpected` text must keep to the single `{}` that this one argument fills.
  return request_failure(fmt::format(fmt::runtime(texts.unexpected), line));
}

}  // namespace

// Works out ordinal, mode and payload without writing to the controller or the fence, so a failure
// here still allows the request to be reported as unavailable.
Result<PreparedJpsBuild::RequestStage> PreparedJpsBuild::plan_request_stage(const FsDelta& delta, bool rescan) const {
  RequestStage stage;
  stage.preload_ordinal = TRY(fs_state_ordinal::read_fs_state_ordinal(launch().fs_state_path)).ordinal;
  // The file must still hold the ordinal this object remembers from the preload; the request
  // ordinal is derived from it, so a change in between makes the plan meaningless.
  if (stage.preload_ordinal != fs_state_ordinal()) {
    return request_failure("JPS fs_state changed after preload; ownership was lost before request delivery");
  }
  // Either source can force a rescan, and the rescan then wins over the changed and deleted paths
  // in the delta.
  stage.rescan = rescan || delta.rescan;
  stage.request_ordinal = stage.preload_ordinal;
  // With a preload ordinal of 41, an incremental request gets ordinal 42 and sends 42 in its
  // payload. A rescan keeps 41 as the request ordinal for the fence but sends 0 in its payload.
  if (!stage.rescan) {
    // This has to come before the addition below: the largest unsigned value plus one wraps to 0,
    // which would pass the Java range check.
    if (stage.preload_ordinal == std::numeric_limits<std::uint64_t>::max()) {
      return request_failure("JPS fs_state ordinal overflow");
    }
    // A preload ordinal of 9223372036854775806 is the last one accepted, since its successor is
    // exactly the largest Java long. The limit also keeps the signed cast for the payload from
    // changing the value.
    if (stage.preload_ordinal + 1 > kLargestJavaLong) {
      return request_failure("JPS fs_state ordinal exceeds Java long range");
    }
    stage.request_ordinal = stage.preload_ordinal + 1;
  }
  // A rescan sends no path: BuildMain looks at every file.
  const SourceDelta paths = stage.rescan ? SourceDelta{} : SourceDelta{delta.changed, delta.deleted};
  stage.payload = TRY(render_scoped_build_payload(stage.rescan ? PayloadMode::Rescan : PayloadMode::Incremental,
                                                  static_cast<std::int64_t>(stage.rescan ? 0 : stage.request_ordinal),
                                                  paths, launch().project_root, scope()));
  return stage;
}

Status PreparedJpsBuild::stage_build_payload(std::string_view payload) {
  // Set before the write, because a write that fails midway may already have handed over some
  // bytes. The state stays uncertain whatever the write returns.
  set_request_write_state(JpsRequestWriteState::AttemptedUncertain);
  return write_stage_payload(controller_stdin(), payload);
}

Status PreparedJpsBuild::wait_for_request_stage_ack() {
  return await_acknowledgement(*protocol_lines(), kStageAcknowledgement);
}

Status PreparedJpsBuild::wait_for_request_delivery_ack() {
  return await_acknowledgement(*protocol_lines(), kDeliveryAcknowledgement);
}

// The durable record changes first and the in-memory state follows only on success, so memory
// never claims a confirmed delivery that the fence failed to store.
Status PreparedJpsBuild::confirm_request_delivered() {
  // The handle's update rereads the file and requires the content and identity it last wrote.
  TRY(fence()->update([&](DurableBrokerFence& copy) -> Status {
    TRY(validate_durable_fence_generation(copy, launch()));
    // Only the step from uncertain to confirmed is allowed. A second confirmation is refused too,
    // because the fence then already says ConfirmedDelivered.
    if (copy.request_write_state != JpsRequestWriteState::AttemptedUncertain) {
      return request_failure("durable JPS fence lost the uncertain request commit before confirmation");
    }
    copy.request_write_state = JpsRequestWriteState::ConfirmedDelivered;
    return ok();
  }));
  set_request_write_state(JpsRequestWriteState::ConfirmedDelivered);
  return ok();
}

// Everything that can refuse the commit comes before the authority is taken, and the write comes
// last. An error therefore leaves the authority in place if COMMIT was not attempted, and gone if
// it was.
Result<std::optional<CommitMemoryBaseline>> PreparedJpsBuild::commit_staged_request(const CommitBoundary& boundary) {
  constexpr std::string_view kCancelled = "standalone JPS build was cancelled at the final commit boundary";
  if (build_cancel_requested(boundary.cancel, boundary.cancel_marker)) return request_failure(std::string(kCancelled));
  TRY(validate_durable_precommit_fence(boundary.request_ordinal, boundary.rescan));
  // Asked again because a cancel may have arrived while the fence was being validated.
  if (build_cancel_requested(boundary.cancel, boundary.cancel_marker)) return request_failure(std::string(kCancelled));

  // The baseline the request's peak is isolated from; without one no peak is reported.
  std::optional<CommitMemoryBaseline> baseline;
  // A missing snapshot or sample only leaves the baseline empty; it does not stop the commit.
  if (auto fence_now = fence()->snapshot(); fence_now) {
    if (auto sample = boundary.sampler.exact_process(fence_now->broker)) {
      baseline = CommitMemoryBaseline{fence_now->broker, *sample};
    }
  }
  const auto now = std::chrono::system_clock::now();
  // The time is stored before COMMIT is written, so a filled slot alone does not prove a delivery.
  if (!boundary.delivery_time.with([&](auto& slot) { slot = now; })) {
    return request_failure("JPS request delivery timestamp lock is poisoned");
  }
  if (request_write_state() != JpsRequestWriteState::AttemptedUncertain) {
    return request_failure("JPS request commit has no uncertain staged request");
  }
  // Taken before the write, not after it. If it were taken afterwards, a COMMIT that failed
  // partway would still look like a request that never ran.
  if (!take_staged_only_authority()) {
    return request_failure("JPS request commit has already consumed its staged-only authority");
  }
  TRY(write_commit(controller_stdin()));
  return baseline;
}

// Reports unavailable only when the children are proved settled and the request unexecuted.
// Otherwise the outcome is a failure marked as delivered, even though no COMMIT was sent, so an
// unproved settlement is not mistaken for a request that did not run.
HeadlessJpsBuildOutcome PreparedJpsBuild::unavailable_before_request(std::string reason) {
  const std::optional<std::string> unsettled = settle_before_unexecuted_return();
  if (!unsettled) return HeadlessJpsBuildOutcome::unavailable(std::move(reason));
  HeadlessJpsBuildOutcome outcome;
  outcome.kind = HeadlessJpsBuildOutcome::Kind::Failed;
  outcome.reason = combine_reason(reason, *unsettled);
  outcome.stdout_text = bounded_output(output_tails(), std::string());
  outcome.request_delivered = true;
  return outcome;
}

}  // namespace velmora::headless_jps
