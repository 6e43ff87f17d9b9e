#pragma once
// The broker's side of the resident-memory probe: one owner per activation stands for the
// activation's compiler and answers probes that name exactly it. It measures only while the
// durable fence shows a Build confirmed delivered to that compiler, and only if nothing of that
// changed while it measured; anything else is answered with no value, and the first reason is
// written once per owner to standard error. Probes are served one at a time, each on a thread of
// its own bounded by 200 ms, so the broker's main loop never waits for one.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>

#include "jps_memory/active_compiler_memory_target.hpp"
#include "jps_client/active_resident_memory.hpp"
#include "jps_state/fence_handle.hpp"
#include "platform/unique_fd.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps::active_resident_memory::native {

// Measures a process's resident memory: its bytes, or the name of the stage that failed.
class ResidentProbe {
 public:
  virtual ~ResidentProbe() = default;
  virtual std::expected<std::uint64_t, std::string> observe(std::uint32_t pid) = 0;
};

// A shared flag that, once true, retires every owner holding it.
using RetirementFlag = std::shared_ptr<std::atomic<bool>>;
RetirementFlag make_retirement_flag();

// Raises its flag when dropped, however its holder ends.
class RetirementGuard {
 public:
  explicit RetirementGuard(RetirementFlag flag) : flag_(std::move(flag)) {}
  RetirementGuard(RetirementGuard&&) noexcept = default;
  RetirementGuard& operator=(RetirementGuard&&) = delete;
  RetirementGuard(const RetirementGuard&) = delete;
  RetirementGuard& operator=(const RetirementGuard&) = delete;
  ~RetirementGuard() {
    if (flag_) flag_->store(true, std::memory_order_seq_cst);
  }

 private:
  RetirementFlag flag_;
};

// What an activation hands its owner: the admitted target (the broker's claim and the prepared
// build's compiler), the prepared build's generation and session, its resident probe and the
// broker's fence handle.
struct ActiveBuild {
  ActiveCompilerMemoryTarget target;
  std::string generation;
  std::string session;
  std::shared_ptr<ResidentProbe> probe;
  std::shared_ptr<DurableBrokerFenceHandle> fence;
};

// The fence and its file identity as the handle held them.
using FenceSnapshot = DurableBrokerFenceHandle::Held;

// One permit per broker process: a probe is measured only while it holds it.
using ProbePermits = std::counting_semaphore<1>;

class Owner {
 public:
  // A live owner (retired and warned false) for one activation.
  static std::shared_ptr<Owner> for_active(ActiveBuild build, RetirementFlag build_finished, RetirementFlag shutdown);

  // None of the three flags raised, and the probe names exactly this target, generation and
  // session with a UUID nonce.
  bool matches(const Request& probe) const;

  // The handle's fence without waiting for its lock; none (busy) when locked, poisoned or cleared.
  static std::optional<FenceSnapshot> fence_snapshot(DurableBrokerFenceHandle& fence);

  // The compiler's attested resident bytes, or the name of the first stage that failed. Writes
  // nothing.
  std::expected<std::uint64_t, std::string> measure(const Request& probe, rt::Clock::time_point deadline) const;
  // `measure`, writing the first failing stage of this owner to standard error.
  std::optional<std::uint64_t> observe(const Request& probe, rt::Clock::time_point deadline) const;

  // The owner's own flag, for the guard of the task that runs the activation's build.
  const RetirementFlag& retired() const noexcept { return retired_; }

  Owner(ActiveBuild build, RetirementFlag build_finished, RetirementFlag shutdown)
      : build_(std::move(build)),
        build_finished_(std::move(build_finished)),
        shutdown_(std::move(shutdown)),
        retired_(make_retirement_flag()) {}

 private:
  bool live() const;

  const ActiveBuild build_;
  const RetirementFlag build_finished_;
  const RetirementFlag shutdown_;
  const RetirementFlag retired_;
  mutable std::atomic<bool> warned_{false};
};

// Serves one authenticated probe on `connection` (the accepted socket) and returns at once. A
// probe that matches the current owner while the permit is free is answered on a thread of its
// own within 200 ms; any other is closed without an answer. Never fails.
void dispatch(std::shared_ptr<Owner> current, std::shared_ptr<ProbePermits> permits, Request probe,
              platform::UniqueFd connection);

}  // namespace velmora::headless_jps::active_resident_memory::native
