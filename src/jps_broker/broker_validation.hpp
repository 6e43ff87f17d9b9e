#pragma once
// The broker's one slot for a read-only proof (the compiler generation, a Build request against
// the frozen compiler, the memory profile, the selected Application and READY ownership), run on
// its own detached thread so that the broker loop keeps answering its socket meanwhile. At most
// one proof runs per broker. A proof that was overtaken (cancelled, timed out, a Stop) is
// retired, never killed: its thread runs to the end and its result is thrown away.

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
#include "jps_broker/broker_connection_intake.hpp"
#include "jps_launch/build_scope.hpp"
#include "jps_records/status_records.hpp"
#include "jps_records/wire_messages.hpp"
#include "jps_state/broker_wake.hpp"
#include "platform/unique_fd.hpp"
#include "rt/deadline.hpp"
#include "rt/one_shot.hpp"

namespace velmora::headless_jps::broker_validation {

// What the memory-profile proof re-checks: the broker compiler's admitted claim for its profile.
struct MemoryProfileFigures {
  build_memory_policy::BuildMemoryWorkloadClaim claim;
  std::filesystem::path project_root;  // canonical
  build_memory_tuning::BuildMemoryProfileKey profile_key;
  std::uint64_t safe_host_ceiling_mebibytes = 0;
  bool enforce_capacity = false;
  bool operator==(const MemoryProfileFigures&) const = default;
};

struct ValidatedMemoryProfile : MemoryProfileFigures {
  bool matches_with_capacity_enforcement(const MemoryProfileFigures& current) const { return current == *this; }
};

struct MemoryProfileValidationInputs : MemoryProfileFigures {
  // The profile's plan must still give the same claim; "broker read-only validation was retired"
  // once the cancel flag is set.
  Result<ValidatedMemoryProfile> validate(const std::atomic<bool>& cancel,
                                          const build_memory_policy::PlanSeams& seams = {}) const;
};

struct GenerationReady {};
struct MemoryProfile {
  ValidatedMemoryProfile profile;
};
struct BuildRequest {
  bool dry_run = false;
  std::uint64_t fs_state_ordinal = 0;  // read for a dry run only
  ResolvedBuildScope scope;
};
struct Refused {
  std::string reason;
};
struct AdmissionBlocked {
  std::string reason;
};
using BrokerValidationEvidence = std::variant<GenerationReady, MemoryProfile, BuildRequest, Refused, AdmissionBlocked>;
using ValidationResult = std::expected<BrokerValidationEvidence, std::string>;
// A read-only proof; it may look at the cancel flag between its steps.
using ValidationJob = std::move_only_function<ValidationResult(const std::atomic<bool>& cancel)>;

ValidationJob memory_profile_job(MemoryProfileValidationInputs inputs);

struct ValidationCompletion {
  ValidationResult result;
  HeadlessJpsIdentity identity;
  std::uint64_t sequence = 0;
  bool retired = false;
  // Not retired, the same sequence and every identity field equal.
  bool accepts(std::uint64_t expected_sequence, const HeadlessJpsIdentity& expected_identity) const;
};

class BrokerValidationSlot {
 public:
  explicit BrokerValidationSlot(std::uint64_t last_sequence = 0) : last_sequence_(last_sequence) {}
  BrokerValidationSlot(const BrokerValidationSlot&) = delete;
  BrokerValidationSlot& operator=(const BrokerValidationSlot&) = delete;
  ~BrokerValidationSlot() { retire(); }

  // Starts the job on a detached "velmora-jps-validation" thread, which notifies `wake` when it
  // has sent its result. Returns the validation's sequence number.
  Result<std::uint64_t> start(HeadlessJpsIdentity identity, std::shared_ptr<BrokerWakeNotifier> wake,
                              ValidationJob job);
  // The finished validation, taken out of the slot; never waits.
  std::optional<ValidationCompletion> poll();
  // Marks the pending validation retired; it stays pending until polled.
  void retire() noexcept;
  bool pending() const noexcept { return pending_.has_value(); }

 private:
  struct PendingValidation {
    HeadlessJpsIdentity identity;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::uint64_t sequence = 0;
    rt::OneShot<ValidationResult>::Receiver receiver;
  };
  std::optional<PendingValidation> pending_;
  std::uint64_t last_sequence_ = 0;
};

// A Stop that arrived during a wait: answered later by the broker, on its kept connection.
struct DeferredBrokerCommand {
  BrokerWireRequest request;
  platform::UniqueFd connection;
};

struct Completed {
  BrokerValidationEvidence evidence;
};
struct Failed {
  std::string reason;
};
struct Cancelled {};
struct Deferred {
  DeferredBrokerCommand command;
};
using BrokerValidationOutcome = std::variant<Completed, Failed, Cancelled, Deferred>;

struct BrokerValidationWait {
  rt::Deadline deadline;
  BrokerValidationSlot& slot;
  int listener = -1;  // the broker's non-blocking listening socket
  std::string token;
  HeadlessJpsStatus status;  // what a Status request is answered with meanwhile
  HeadlessJpsIdentity identity;
  std::optional<ValidationJob> job;  // taken at most once
  std::shared_ptr<BrokerWakeNotifier> wake;
  std::optional<std::filesystem::path> cancel_marker;
  // The loop's held connections, served here meanwhile; none: an intake of the wait's own.
  BrokerConnectionIntake* connections = nullptr;
};

// Runs the wait's job in the slot and serves control connections one at a time until it
// completes, the deadline passes, the cancel marker appears or a Stop arrives.
BrokerValidationOutcome validate_with_broker_control(BrokerValidationWait& wait);

}  // namespace velmora::headless_jps::broker_validation
