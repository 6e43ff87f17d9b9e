/*
 * Runs one read-only proof at a time on a detached thread and answers control connections while a
 * caller waits for it. Starting a proof gives it a sequence number and a cancel flag shared with
 * its thread; the thread sends its result through a one-shot channel, then notifies the wake, and
 * polling turns that into a completion. The wait loop drives this: it looks at the cancel marker
 * and the deadline, polls the slot, starts the job once the slot is free, then sleeps until a
 * connection, a wake or the next tick. Ending a wait early only retires the proof, so the slot
 * stays occupied until a later poll.
 */
#include "jps_broker/broker_validation.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "build_memory_policy/claim_recheck.hpp"
#include "jps_state/broker_token.hpp"
#include "jps_state/wire_framing.hpp"
#include "rt/runtime.hpp"
#include "rt/wait.hpp"

namespace velmora::headless_jps::broker_validation {
namespace {

constexpr std::string_view kRetired = "broker read-only validation was retired";
// The cancel marker is a file and wakes nobody, so this tick bounds how long an idle wait goes
// without looking for it.
constexpr std::chrono::milliseconds kControlTick(50);
// Connections are served one at a time, so this also limits how long a slow sender can keep the
// loop from its other checks.
constexpr std::chrono::seconds kControlReadLimit(2);

void run_validation_worker(ValidationJob job, const std::shared_ptr<std::atomic<bool>>& cancel,
                           const std::shared_ptr<BrokerWakeNotifier>& wake,
                           rt::OneShot<ValidationResult>::Sender sender) {
  ValidationResult result = std::unexpected(std::string(kRetired));
  if (!cancel->load(std::memory_order_acquire)) {
    result = job(*cancel);
    // A success that finishes after retirement is replaced by the retired text; a failure keeps
    // its own text.
    if (result && cancel->load(std::memory_order_acquire)) result = std::unexpected(std::string(kRetired));
  } else {
    // The local goes at the end of this block, so whatever the job holds is released before the
    // result is sent.
    ValidationJob dropped = std::move(job);  // its inputs go without running it
  }
  (void)std::move(sender).send(std::move(result));
  // Notifying after the send means a woken loop finds the result at its next poll; the other way
  // round it could wake to an empty channel.
  if (wake) wake->notify_one();
}

void answer(int connection, BrokerWireResponse::Error error) {
  BrokerWireResponse response;
  response.body = std::move(error);
  (void)write_wire_response(connection, response);
}

// One control connection during a validation. A Stop is kept for the broker; everything else is
// answered here and its connection closed.
std::optional<DeferredBrokerCommand> serve_control_connection(BrokerValidationWait& wait,
                                                              platform::UniqueFd connection) {
  // With 500 ms left before the deadline the read gets 500 ms, with a minute left it gets 2 s.
  const auto limit = std::min<std::chrono::nanoseconds>(kControlReadLimit, wait.deadline.remaining());
  WireLineReader reader(connection.get());
  const auto line =
      read_bounded_wire_line_before(reader, kRequestLineBound, "broker validation control request", limit);
  if (!line) {
    answer(connection.get(), {line.error().text(), true});
    return std::nullopt;
  }
  auto request = decode_broker_wire_request(*line);
  if (!request) {
    answer(connection.get(), {fmt::format("invalid broker request: {}", request.error().text()), true});
    return std::nullopt;
  }
  // Checked before the body is looked at, so that no request, Stop included, has an effect without
  // the token. A wrong protocol gets the same answer as a wrong token.
  if (request->protocol != kBrokerProtocol || !constant_time_token_eq(request->token, wait.token)) {
    answer(connection.get(), {"broker authentication failed", true});
    return std::nullopt;
  }
  if (std::holds_alternative<BrokerWireRequest::Status>(request->body)) {
    BrokerWireResponse response;
    response.body = BrokerWireResponse::Status{wait.status};
    (void)write_wire_response(connection.get(), response);
  } else if (std::holds_alternative<BrokerWireRequest::Build>(request->body) ||
             std::holds_alternative<BrokerWireRequest::YieldMemory>(request->body)) {
    answer(connection.get(), {"broker is validating an exact compiler generation", true});
  } else if (std::holds_alternative<BrokerWireRequest::Stop>(request->body)) {
    // The connection travels with the request and so stays open for the broker's later answer.
    return DeferredBrokerCommand{std::move(*request), std::move(connection)};
  }
  // A resident-memory probe gets no answer: its connection closes.
  return std::nullopt;
}

}  // namespace

Result<ValidatedMemoryProfile> MemoryProfileValidationInputs::validate(
    const std::atomic<bool>& cancel, const build_memory_policy::PlanSeams& seams) const {
  for (int check = 0; check < 2; ++check) {
    if (cancel.load(std::memory_order_acquire)) return VelmoraError::message(std::string(kRetired));
  }
  TRY(build_memory_policy::require_build_memory_workload_claim_for_profile_unchanged_with_capacity_enforcement(
      project_root, profile_key, claim, safe_host_ceiling_mebibytes, enforce_capacity, seams));
  // The plan check is not given the cancel flag, so a retirement during it is noticed only here.
  if (cancel.load(std::memory_order_acquire)) return VelmoraError::message(std::string(kRetired));
  ValidatedMemoryProfile validated;
  static_cast<MemoryProfileFigures&>(validated) = *this;
  return validated;
}

// The job owns its inputs by value because its thread may outlive the wait that started it.
ValidationJob memory_profile_job(MemoryProfileValidationInputs inputs) {
  return [inputs = std::move(inputs)](const std::atomic<bool>& cancel) -> ValidationResult {
    auto validated = inputs.validate(cancel);
    if (!validated) return std::unexpected(validated.error().text());
    return MemoryProfile{std::move(*validated)};
  };
}

// With 4 expected, a completion numbered 3 is refused even when its identity is equal.
bool ValidationCompletion::accepts(std::uint64_t expected_sequence,
                                   const HeadlessJpsIdentity& expected_identity) const {
  return !retired && sequence == expected_sequence && identity == expected_identity;
}

Result<std::uint64_t> BrokerValidationSlot::start(HeadlessJpsIdentity identity,
                                                  std::shared_ptr<BrokerWakeNotifier> wake, ValidationJob job) {
  // A retired proof still counts as pending, so a new one cannot start until the old result has
  // been polled out.
  if (pending_) return VelmoraError::message("broker already owns a read-only validation worker");
  // The counter stops instead of wrapping, so a slot never gives the same number twice.
  if (last_sequence_ == UINT64_MAX) return VelmoraError::message("broker read-only validation sequence is exhausted");
  const std::uint64_t sequence = ++last_sequence_;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = rt::OneShot<ValidationResult>::make();
  Status started = rt::Runtime::current().detach(
      "velmora-jps-validation",
      [job = std::move(job), cancel, wake = std::move(wake), sender = std::move(sender)]() mutable {
        run_validation_worker(std::move(job), cancel, wake, std::move(sender));
      });
  if (!started) {
    return VelmoraError::message(fmt::format("cannot start broker read-only validation: {}", started.error().text()));
  }
  // The worker may already have finished here; its result waits in the channel. It holds only the
  // job, the flag, the wake and the sender, never the slot, so it may outlive the slot too.
  pending_.emplace(PendingValidation{std::move(identity), std::move(cancel), sequence, std::move(receiver)});
  return sequence;
}

std::optional<ValidationCompletion> BrokerValidationSlot::poll() {
  if (!pending_) return std::nullopt;
  std::optional<ValidationResult> value = pending_->receiver.try_take();
  if (!value) {
    // A channel closed without a value becomes a failed completion, otherwise the slot would stay
    // pending for good.
    if (!pending_->receiver.closed()) return std::nullopt;
    value.emplace(std::unexpected(std::string("broker read-only validation worker lost its result")));
  }
  // The flag is read now, not when the worker sent, so a result that was ready before the
  // retirement is marked retired as well.
  ValidationCompletion completion{std::move(*value), std::move(pending_->identity), pending_->sequence,
                                  pending_->cancel->load(std::memory_order_acquire)};
  pending_.reset();
  return completion;
}

void BrokerValidationSlot::retire() noexcept {
  if (pending_) pending_->cancel->store(true, std::memory_order_seq_cst);
}

// The marker and the deadline come before the poll on each turn, so either one wins over a result
// that is already waiting.
BrokerValidationOutcome validate_with_broker_control(BrokerValidationWait& wait) {
  std::optional<BrokerConnectionIntake> own;
  if (wait.connections == nullptr) own.emplace(wait.listener);
  BrokerConnectionIntake& connections = wait.connections != nullptr ? *wait.connections : *own;
  std::optional<std::uint64_t> started;
  while (true) {
    struct stat marker {};
    if (wait.cancel_marker && ::stat(wait.cancel_marker->c_str(), &marker) == 0) {
      wait.slot.retire();
      return Cancelled{};
    }
    if (wait.deadline.passed()) {
      wait.slot.retire();
      return Failed{"broker read-only validation exceeded its bounded deadline"};
    }
    if (auto completion = wait.slot.poll()) {
      // A leftover from an earlier wait is dropped here, since nothing has been started yet; the
      // poll has emptied the slot for this wait's own job.
      if (started && completion->accepts(*started, wait.identity)) {
        if (completion->result) return Completed{std::move(*completion->result)};
        return Failed{std::move(completion->result.error())};
      }
    }
    if (!wait.slot.pending()) {
      // The job is gone once started, so an empty slot without one means that its completion was
      // not accepted.
      if (!wait.job) return Failed{"broker validation result lost its exact request/generation authority"};
      ValidationJob job = std::move(*wait.job);
      wait.job.reset();
      auto sequence = wait.slot.start(wait.identity, wait.wake, std::move(job));
      if (!sequence) return Failed{sequence.error().text()};
      started = *sequence;
    }

    const rt::Deadline tick = rt::Deadline::after(kControlTick).earliest(wait.deadline);
    auto turn = connections.next(wait.wake ? wait.wake->fd() : -1, tick, "broker validation control request");
    if (!turn) {
      wait.slot.retire();
      return Failed{turn.error().text()};
    }
    if (!turn->connection) {
      // Drained before the next poll: the result was sent before its notification, so that poll
      // finds it, and the used wake does not cut the following sleep short.
      if (wait.wake && turn->woken) wait.wake->drain();
      continue;
    }
    platform::UniqueFd connection = std::move(*turn->connection);
    if (auto deferred = serve_control_connection(wait, std::move(connection))) {
      wait.slot.retire();
      return Deferred{std::move(*deferred)};
    }
  }
}

}  // namespace velmora::headless_jps::broker_validation
