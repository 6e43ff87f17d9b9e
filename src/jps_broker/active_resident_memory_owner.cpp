/*
 * Answers resident-memory probes with a value only when the owner, the fence and the processes
 * look the same before and after measuring. dispatch filters the probe and takes the permit on the
 * caller's thread, then hands both to a detached thread. That thread runs Owner::observe as a
 * blocking job, waits for it up to the deadline and writes the answer. The permit travels as a
 * shared pointer through task and job, so a job that overruns keeps further probes out until it
 * ends.
 */
#include "jps_broker/active_resident_memory_owner.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "jps_state/broker_paths.hpp"
#include "jps_state/wire_framing.hpp"
#include "jps_records/wire_messages.hpp"
#include "rt/runtime.hpp"

namespace velmora::headless_jps::active_resident_memory::native {
namespace {

// Counted from dispatch, so it covers starting the thread, measuring, writing and waiting for the
// client.
constexpr auto kServedProbeBound = std::chrono::milliseconds(200);
constexpr auto kResponseWriteLimit = std::chrono::seconds(2);
// 2^44 MiB are 2^64 bytes.
constexpr std::uint64_t kServedClaimMebibyteLimit = std::uint64_t{1} << 44;

bool still_before(rt::Clock::time_point deadline) { return rt::Clock::now() < deadline; }

std::unexpected<std::string> named_stage(std::string_view name) { return std::unexpected(std::string(name)); }

// One taken permit, handed back when the last holder lets go of it.
class HeldPermit {
 public:
  // Takes no permit itself: construct it only after a successful try_acquire, or the destructor
  // would release one that was never taken.
  explicit HeldPermit(std::shared_ptr<ProbePermits> permits) : permits_(std::move(permits)) {}
  HeldPermit(const HeldPermit&) = delete;
  HeldPermit& operator=(const HeldPermit&) = delete;
  ~HeldPermit() { permits_->release(); }

 private:
  std::shared_ptr<ProbePermits> permits_;
};

void close_without_answer(platform::UniqueFd& connection) {
  // Ending the write side lets the peer read what was already sent and then end of file; when
  // nothing was sent, that is the refusal.
  if (connection) ::shutdown(connection.get(), SHUT_WR);
  connection.reset();
}

// Carries the permit out of the job together with the result, so it is not released between
// measuring and answering.
struct Measured {
  std::optional<std::uint64_t> resident_bytes;
  std::shared_ptr<HeldPermit> permit;
};

void run_probe_task(std::shared_ptr<Owner> owner, std::shared_ptr<HeldPermit> permit, Request probe,
                    rt::Clock::time_point deadline, platform::UniqueFd connection) {
  // The job owns the measurement's share of the owner and the permit; a result that comes after
  // the deadline is dropped with them, which hands the permit back only then.
  auto job = rt::Runtime::current().blocking(
      [owner = std::move(owner), permit = std::move(permit), copy = probe, deadline]() mutable {
        auto result = owner->observe(copy, deadline);
        // Drops the owner as soon as measuring ends instead of whenever the job object is
        // destroyed.
        owner.reset();
        return Measured{result, std::move(permit)};
      });
  auto outcome = job.wait(rt::Deadline::at(deadline), rt::Interrupt::none());
  auto* measured = std::get_if<Measured>(&outcome);
  if (!measured) {
    // No result by the deadline, or a job that ended otherwise: the client gets a closed
    // connection, not an empty value.
    close_without_answer(connection);
    return;
  }
  const std::shared_ptr<HeldPermit> held = std::move(measured->permit);

  BrokerWireResponse answer;
  // A measurement that failed in time is still answered, with no value in it.
  answer.body = BrokerWireResponse::ResidentMemory{encode_response({probe, measured->resident_bytes})};
  auto line = encode_broker_wire_response(answer);
  const auto* bytes = std::get_if<std::string>(&line);
  int error_number = 0;
  if (bytes && still_before(deadline) &&
      write_all_before(connection.get(), *bytes, std::min(deadline, rt::Clock::now() + kResponseWriteLimit),
                       error_number) == WriteAllFailure::none) {
    // Hold the permit until the client is done with the answer or the deadline passes.
    if (wait_socket(connection.get(), POLLIN, deadline)) {
      // Readable means the client sent something or closed; the byte itself is ignored, and
      // MSG_DONTWAIT keeps the read from blocking.
      char byte = 0;
      (void)::recv(connection.get(), &byte, 1, MSG_DONTWAIT);
    }
  }
  close_without_answer(connection);
}

}  // namespace

RetirementFlag make_retirement_flag() { return std::make_shared<std::atomic<bool>>(false); }

std::shared_ptr<Owner> Owner::for_active(ActiveBuild build, RetirementFlag build_finished, RetirementFlag shutdown) {
  return std::make_shared<Owner>(std::move(build), std::move(build_finished), std::move(shutdown));
}

bool Owner::live() const {
  // One raised flag is enough to retire the owner. The acquire loads pair with the store in
  // RetirementGuard.
  return !retired_->load(std::memory_order_acquire) && !build_finished_->load(std::memory_order_acquire) &&
         !shutdown_->load(std::memory_order_acquire);
}

bool Owner::matches(const Request& probe) const {
  return live() && probe.target == build_.target && probe.generation == build_.generation &&
         probe.session == build_.session && looks_like_uuid(probe.nonce);
}

std::optional<FenceSnapshot> Owner::fence_snapshot(DurableBrokerFenceHandle& fence) { return fence.try_snapshot(); }

std::expected<std::uint64_t, std::string> Owner::measure(const Request& probe, rt::Clock::time_point deadline) const {
  // The opening checks; the same ones are repeated after the measurement because a flag, the fence
  // or a process may change meanwhile.
  if (!still_before(deadline) || !matches(probe)) return named_stage("owner_or_deadline");
  const auto opening = fence_snapshot(*build_.fence);
  if (!opening) return named_stage("opening_fence_busy");
  if (!probe.matches_fence(opening->fence) || !probe.target.processes_current()) return named_stage("opening_identity");

  const auto bytes = build_.probe->observe(probe.target.compiler_pid);
  if (!bytes) return std::unexpected(bytes.error());

  if (!still_before(deadline) || !matches(probe)) return named_stage("closing_identity_or_deadline");
  const auto closing = fence_snapshot(*build_.fence);
  if (!closing) return named_stage("closing_fence_busy");
  // The file identity is compared too, so a fence file replaced by one with equal content is
  // refused.
  if (!(closing->fence == opening->fence) || closing->identity != opening->identity ||
      !probe.target.processes_current()) {
    return named_stage("closing_identity_or_deadline");
  }
  const auto& target = probe.target;
  // The upper limit also protects the shift below: the largest claim, 2^44 - 1 MiB, becomes 2^64 -
  // 2^20 bytes and still fits.
  if (target.largest_heap_mebibytes == 0 || target.full_claim_mebibytes < target.largest_heap_mebibytes ||
      target.full_claim_mebibytes >= kServedClaimMebibyteLimit) {
    return named_stage("claim_range");
  }
  // A claim of 4096 MiB allows up to 4294967296 bytes; exactly that many passes, one more is
  // refused.
  if (*bytes > (target.full_claim_mebibytes << 20)) return named_stage("closing_identity_or_deadline");
  if (!still_before(deadline)) return named_stage("deadline");
  return *bytes;
}

std::optional<std::uint64_t> Owner::observe(const Request& probe, rt::Clock::time_point deadline) const {
  auto measured = measure(probe, deadline);
  if (measured) return *measured;
  // exchange returns the old value, so just one of several racing failures writes the line and
  // later ones stay silent.
  if (!warned_.exchange(true)) {
    const std::string line = "VLJPS_ACTIVE_MEMORY unavailable_stage=" + measured.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return std::nullopt;
}

void dispatch(std::shared_ptr<Owner> current, std::shared_ptr<ProbePermits> permits, Request probe,
              platform::UniqueFd connection) {
  // try_acquire comes last, so a probe refused by the earlier tests never holds a permit that
  // would have to be given back.
  if (!current || !current->matches(probe) || !permits->try_acquire()) {
    close_without_answer(connection);
    return;
  }
  auto permit = std::make_shared<HeldPermit>(std::move(permits));
  const auto deadline = rt::Clock::now() + kServedProbeBound;
  auto task = [owner = std::move(current), permit, probe = std::move(probe), deadline,
               connection = std::move(connection)]() mutable {
    run_probe_task(std::move(owner), std::move(permit), std::move(probe), deadline, std::move(connection));
  };
  // Without a thread the probe goes unanswered: dropping the task closes the connection and
  // hands the permit back.
  (void)rt::Runtime::current().detach("velmora-jps-probe", std::move(task));
}

}  // namespace velmora::headless_jps::active_resident_memory::native
