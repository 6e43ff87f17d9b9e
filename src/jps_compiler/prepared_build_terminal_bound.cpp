// BuildMain's terminal-bound rendezvous on a prepared compiler, and the request's memory peak
// captured at the bound.
#include <limits>

#include "jps_compiler/prepared_jps_build.hpp"

namespace velmora::headless_jps {
namespace {

// Runs one attestation operation under the attestation lock. An operation that ends abnormally
// poisons the lock, so every later step refuses.
template <typename Operation>
auto with_attestation(GuardedBuildMainAttestation* guarded, Operation operation)
    -> decltype(operation(std::declval<BuildMainAttestation&>())) {
  // Tested before locking because the lock lives inside the guarded object. A missing object and
  // an empty one give the same text.
  if (guarded == nullptr) return VelmoraError::message("BuildMain attestation channel is missing");
  const std::lock_guard lock(guarded->lock);
  // Read under the lock, which also protects the flag.
  if (guarded->poisoned) return VelmoraError::message("BuildMain attestation lock is poisoned");
  if (!guarded->attestation) return VelmoraError::message("BuildMain attestation channel is missing");
  try {
    return operation(*guarded->attestation);
  } catch (...) {
    // Set while the lock is still held, so no other step can slip in between the exception and the
    // mark. An operation that merely returns an error does not poison anything, and the next step
    // may still run.
    guarded->poisoned = true;
    throw;
  }
}

}  // namespace

Status PreparedJpsBuild::arm_buildmain_attestation(GenerationWindowPurpose purpose) {
  return with_attestation(attestation().get(), [&](BuildMainAttestation& channel) { return channel.arm(purpose); });
}

Result<std::optional<std::uint64_t>> PreparedJpsBuild::pending_buildmain_terminal_bound() {
  return with_attestation(attestation().get(),
                          [](BuildMainAttestation& channel) { return channel.pending_terminal_bound(); });
}

Result<std::string> PreparedJpsBuild::buildmain_terminal_canary_name() {
  return with_attestation(attestation().get(), [](BuildMainAttestation& channel) -> Result<std::string> {
    return channel.terminal_canary_name();
  });
}

Status PreparedJpsBuild::acknowledge_buildmain_terminal_bound(std::uint64_t bound) {
  return with_attestation(attestation().get(),
                          [&](BuildMainAttestation& channel) { return channel.acknowledge_terminal_bound(bound); });
}

// The attestation lock is held for the whole wait, so any other step on this channel stands behind
// it until FINAL arrives or the wait gives up.
Status PreparedJpsBuild::wait_buildmain_final_terminal_bound(std::uint64_t bound) {
  return with_attestation(attestation().get(),
                          [&](BuildMainAttestation& channel) { return channel.wait_final_terminal_bound(bound); });
}

// The token shares ownership of its stop state, so the caller can wait on it after the lock has
// been released.
Result<std::stop_token> PreparedJpsBuild::buildmain_terminal_bound_recorded() {
  return with_attestation(attestation().get(), [](BuildMainAttestation& channel) -> Result<std::stop_token> {
    return channel.terminal_bound_recorded();
  });
}

// Samples the broker, then its process group, then the broker again, so the group figure lies
// between two readings of the same process. Any gap yields none rather than an estimate.
std::optional<std::uint64_t> capture_request_peak_at_terminal_bound(DurableBrokerFenceHandle& fence,
                                                                    const CommitMemoryBaseline& baseline,
                                                                    RequestPeakSampler& sampler) {
  const auto held = fence.snapshot();
  // A baseline taken from another broker instance cannot be subtracted from this one's figures.
  if (!held || held->broker != baseline.broker) return std::nullopt;
  const DurableProcessIdentity& broker = held->broker;
  const auto first = sampler.exact_process(broker);
  // The pid has to fit a signed 32-bit number: 2147483647 is accepted, 2147483648 gives none.
  if (!first || broker.pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  const auto group = sampler.process_group(broker);
  if (!group) return std::nullopt;
  const auto second = sampler.exact_process(broker);
  if (!second) return std::nullopt;
  return observed_peak_mebibytes(isolate_request_scoped_macos_peak_bytes(baseline.sample, first, group, second));
}

}  // namespace velmora::headless_jps
