#pragma once
// The first steps of a broker's preload: the project's RAvuz/compiler gate taken shared (held
// until the preload ends), waited for at most 180 s while a RAvuz run holds it exclusively and
// given up at once on a stop; then the check that no external execution fences the project.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/result.hpp"
#include "jps_state/broker_wake.hpp"
#include "jps_broker/ravuz_guard.hpp"
#include "jps_records/stop_preparation.hpp"
#include "rt/one_shot.hpp"
#include "rt/task.hpp"

namespace velmora::headless_jps {

struct PreloadStopped {};
struct PreloadFailed {
  std::string reason;
};
using PreloadGateOutcome = std::variant<ravuz_guard::Permit, PreloadStopped, PreloadFailed>;

PreloadGateOutcome take_preload_gate(const ravuz_guard::Gate& gate, const std::atomic<bool>& stop,
                                     std::chrono::milliseconds bound = std::chrono::seconds(180));

// "JPS preload is fenced by external execution: {}".
Status check_preload_lease_plan(const std::filesystem::path& project_root,
                                const std::optional<std::filesystem::path>& account_home = std::nullopt);

// A held reservation: released when the last reference goes.
using PreloadReservation = std::shared_ptr<void>;

// What a preload calls beyond the gate and the lease check: the broker compiler's memory
// admission and the blocking preparation of a compiler (`Prepared`) and its attested binding.
template <class Prepared, class Binding>
class PreloadSteps {
 public:
  virtual ~PreloadSteps() = default;
  virtual PreloadGateOutcome take_gate(const std::atomic<bool>& stop) = 0;
  virtual Status check_lease_plan() = 0;
  // Starts the first admission; its reservation arrives on the receiver.
  virtual typename rt::OneShot<Result<PreloadReservation>>::Receiver start_admission() = 0;
  virtual Status require_claim_unchanged() = 0;
  virtual std::expected<Prepared, std::string> prepare(const std::atomic<bool>& stop) = 0;
  // "attested standalone BuildMain does not match its build-memory admission plan".
  virtual std::expected<Binding, std::string> attested_binding(const Prepared& prepared) = 0;
  virtual typename rt::OneShot<Result<PreloadReservation>>::Receiver start_binding(const Binding& binding) = 0;
  virtual Status suspend_claim_while_ready(Prepared& prepared, const Binding& binding,
                                           const std::atomic<bool>& stop) = 0;
};

struct BindStopped {};

// Races a binding that delivers on `bind` against the stop flag, the binding looked at first on
// every wake-up: the stop wins only while the binding is still pending. The flag has no wake-up
// of its own, so it is looked at every 10 ms. A stop drops the receiver, which abandons the
// binding.
template <class T>
std::variant<BindStopped, Result<T>> await_bind_before_stop(const std::atomic<bool>& stop,
                                                            typename rt::OneShot<Result<T>>::Receiver bind) {
  while (true) {
    auto delivered = bind.wait(rt::Deadline::after(std::chrono::milliseconds(10)), rt::Interrupt::none());
    if (auto* value = std::get_if<Result<T>>(&delivered)) return std::move(*value);
    if (std::holds_alternative<rt::Closed>(delivered)) {
      return Result<T>(VelmoraError::message("build-memory binding attempt ended without a result"));
    }
    if (stop.load(std::memory_order_acquire)) return BindStopped{};
  }
}

inline constexpr std::string_view kPreloadStoppedBeforeBinding =
    "standalone JPS preload was stopped before its attested compiler could be bound to build-memory admission";

template <class Prepared>
using PreloadResult = std::variant<Prepared, PreloadStopped, PreloadFailed>;

// One preload, in order: gate, lease check, first admission (a stop wins), claim check,
// preparation, attested binding (a stop while it is pending fails it), claim suspension. On every ending the
// reservations go first, then the gate permit; then `done` is set and `wake` notified once.
template <class Prepared, class Binding>
PreloadResult<Prepared> run_preload_task(PreloadSteps<Prepared, Binding>& steps, const std::atomic<bool>& stop,
                                         std::atomic<bool>& done, BrokerWakeNotifier* wake) {
  std::optional<ravuz_guard::Permit> permit;
  PreloadReservation first;
  PreloadReservation second;
  auto result = [&]() -> PreloadResult<Prepared> {
    auto gate = steps.take_gate(stop);
    if (auto* failed = std::get_if<PreloadFailed>(&gate)) return std::move(*failed);
    if (std::holds_alternative<PreloadStopped>(gate)) return PreloadStopped{};
    permit.emplace(std::move(std::get<ravuz_guard::Permit>(gate)));
    if (Status lease = steps.check_lease_plan(); !lease) return PreloadFailed{lease.error().text()};

    auto admitted = stop_preparation::await_capacity_or_stop<PreloadReservation>(stop, steps.start_admission());
    if (std::holds_alternative<stop_preparation::CapacityStopped>(admitted)) return PreloadStopped{};
    auto& reservation = std::get<Result<PreloadReservation>>(admitted);
    if (!reservation) return PreloadFailed{reservation.error().text()};
    if (stop.load(std::memory_order_acquire)) return PreloadStopped{};  // the reservation goes with it
    first = std::move(*reservation);
    if (Status claim = steps.require_claim_unchanged(); !claim) return PreloadFailed{claim.error().text()};

    auto prepared = steps.prepare(stop);
    if (!prepared) return PreloadFailed{std::move(prepared.error())};
    auto binding = steps.attested_binding(*prepared);
    if (!binding) return PreloadFailed{std::move(binding.error())};
    auto bound = await_bind_before_stop<PreloadReservation>(stop, steps.start_binding(*binding));
    if (std::holds_alternative<BindStopped>(bound)) return PreloadFailed{std::string(kPreloadStoppedBeforeBinding)};
    auto& attested = std::get<Result<PreloadReservation>>(bound);
    if (!attested) return PreloadFailed{attested.error().text()};
    second = std::move(*attested);
    if (Status suspended = steps.suspend_claim_while_ready(*prepared, *binding, stop); !suspended) {
      return PreloadFailed{suspended.error().text()};
    }
    return std::move(*prepared);
  }();
  second.reset();
  first.reset();
  permit.reset();
  done.store(true, std::memory_order_release);
  if (wake) wake->notify_one();
  return result;
}

// A preload running beside the broker loop. Its result arrives once; a receiver closed without
// one means the task itself did not complete.
template <class Prepared>
struct PreloadTask {
  rt::Task task;
  typename rt::OneShot<PreloadResult<Prepared>>::Receiver result;
};

template <class Prepared, class Binding>
Result<PreloadTask<Prepared>> spawn_preload_task(std::unique_ptr<PreloadSteps<Prepared, Binding>> steps,
                                                 std::shared_ptr<const std::atomic<bool>> stop,
                                                 std::shared_ptr<std::atomic<bool>> done,
                                                 std::shared_ptr<BrokerWakeNotifier> wake) {
  auto [sender, receiver] = rt::OneShot<PreloadResult<Prepared>>::make();
  auto task = TRY(rt::Task::spawn("velmora-jps-preload",
                                  [steps = std::move(steps), stop = std::move(stop), done = std::move(done),
                                   wake = std::move(wake), sender = std::move(sender)](std::stop_token) mutable {
                                    (void)std::move(sender).send(run_preload_task(*steps, *stop, *done, wake.get()));
                                  }));
  return PreloadTask<Prepared>{std::move(task), std::move(receiver)};
}

}  // namespace velmora::headless_jps
