#pragma once
// The foreground boundary of a broker Build: its cancel marker and admission deadline, asked at
// every step until the request is written. A stop at the boundary becomes the Build's outcome:
// a passed deadline or an uninspectable marker closes admission without touching the broker; a
// cancellation stops the broker exactly and is a plain cancellation only when that is proved.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "jps_records/build_records.hpp"
#include "jps_client/exact_stop.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

struct ForegroundJpsBoundaryStop {
  enum class Kind : std::uint8_t { Cancelled, DeadlineReached, Failed };
  Kind kind = Kind::Cancelled;
  std::string text;  // Failed: the marker's inspection text
};

struct ForegroundJpsAdmissionClosure {
  enum class Kind : std::uint8_t { OwnershipClosed, DeadlineExpired, BoundaryFailed, CancelledUnsettled };
  Kind kind = Kind::DeadlineExpired;
  std::string message;
};

// Why foreground admission closed before delivery, for one foreground Build; a later record
// replaces an earlier one.
class AdmissionClosureSlot {
 public:
  void record(ForegroundJpsAdmissionClosure closure);
  std::optional<ForegroundJpsAdmissionClosure> get() const;
  // Appends to a recorded DeadlineExpired message.
  void append_to_deadline_message(std::string_view text);

 private:
  mutable std::mutex mutex_;
  std::optional<ForegroundJpsAdmissionClosure> closure_;
};

// False without a marker path or without an entry there.
Result<bool> headless_jps_cancellation_requested(const std::optional<std::filesystem::path>& cancel_marker);
// The cancel marker first, then the deadline.
std::optional<ForegroundJpsBoundaryStop> foreground_jps_boundary(
    const std::optional<std::filesystem::path>& cancel_marker, std::optional<rt::Clock::time_point> deadline);

HeadlessJpsBuildOutcome foreground_jps_boundary_outcome(const ForegroundJpsBoundaryStop& stop,
                                                        std::optional<rt::Clock::time_point> deadline,
                                                        const std::filesystem::path& root, std::string_view cancel_text,
                                                        std::string_view deadline_context, AdmissionClosureSlot* slot,
                                                        const ExactStopContext& context);

}  // namespace velmora::headless_jps
