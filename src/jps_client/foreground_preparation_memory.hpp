#pragma once
// What a foreground JPS Build that waits for host memory keeps of its wait: the last capacity
// observation (so a timed-out wait says what stood in the way), and the failed outcome of a
// wait that ran out before a READY broker got its memory. Pure; owned by the waiting Build.

#include <optional>
#include <string>
#include <string_view>

#include "jps_records/build_records.hpp"
#include "jps_client/foreground_boundary.hpp"

namespace velmora::headless_jps {

// What a READY broker reports before it has a complete observation; it never hides a more
// specific one already held.
inline constexpr std::string_view kIncompleteMemoryObservation =
    "standalone JPS Build is waiting for a complete memory-admission observation";

// With an admission closure slot, the observation held at the end is also appended to the
// slot's deadline message ("; last capacity observation: …").
class ForegroundMemoryWaitDiagnostic {
 public:
  ForegroundMemoryWaitDiagnostic() = default;
  explicit ForegroundMemoryWaitDiagnostic(AdmissionClosureSlot* slot) : slot_(slot) {}
  ForegroundMemoryWaitDiagnostic(const ForegroundMemoryWaitDiagnostic&) = delete;
  ForegroundMemoryWaitDiagnostic& operator=(const ForegroundMemoryWaitDiagnostic&) = delete;
  ~ForegroundMemoryWaitDiagnostic();
  void remember(std::string_view observation);
  const std::optional<std::string>& observation() const noexcept { return observation_; }

 private:
  AdmissionClosureSlot* slot_ = nullptr;
  std::optional<std::string> observation_;
};

// The failed outcome, undelivered: "standalone JPS Build memory admission did not become
// available before timeout; the READY broker was retained and no fallback was authorized: "
// followed by the observation and the suffix.
HeadlessJpsBuildOutcome memory_wait_timeout_before_jps_delivery(std::string_view observation, std::string_view suffix);

}  // namespace velmora::headless_jps
