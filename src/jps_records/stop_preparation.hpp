#pragma once
// What a release asks the stopping broker to do with its restart checkpoint: keep it only when a
// READY broker with its whole compiler generation answered and the released scope is not a
// project-wide rebuild.

#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

#include "error/result.hpp"
#include "rt/one_shot.hpp"

#include "jps_records/status_records.hpp"
#include "jps_records/wire_messages.hpp"

namespace velmora::headless_jps {

// Returns once the flag reads true, looking every 50 ms; no deadline of its own.
void wait_for_preload_stop(const std::atomic<bool>& stop);

}  // namespace velmora::headless_jps

namespace velmora::headless_jps::stop_preparation {

struct CapacityStopped {};

// Races the stop flag against a capacity attempt that delivers on `capacity`, the stop first on
// every look (so a stop already set wins over capacity ready at the same moment). A stop drops
// the receiver, which abandons the attempt and releases whatever it delivers.
template <class T>
std::variant<CapacityStopped, Result<T>> await_capacity_or_stop(const std::atomic<bool>& stop,
                                                                typename rt::OneShot<Result<T>>::Receiver capacity) {
  while (true) {
    if (stop.load(std::memory_order_acquire)) return CapacityStopped{};
    auto delivered = capacity.wait(rt::Deadline::after(std::chrono::milliseconds(50)), rt::Interrupt::none());
    if (stop.load(std::memory_order_acquire)) return CapacityStopped{};
    if (auto* value = std::get_if<Result<T>>(&delivered)) return std::move(*value);
    if (std::holds_alternative<rt::Closed>(delivered)) {
      return Result<T>(VelmoraError::message("preparation capacity attempt ended without a result"));
    }
  }
}

RestartCheckpointDisposition release_disposition(const std::optional<HeadlessJpsStatus>& live,
                                                 std::string_view released_request_kind);

}  // namespace velmora::headless_jps::stop_preparation
