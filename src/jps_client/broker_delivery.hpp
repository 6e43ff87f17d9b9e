#pragma once
// One delivery of a Build request to the project's broker, and what its failure means: a
// failure before any request byte was written may fall back, but only through the fallback
// authority (after the broker's exact stop is proved); once the write has begun the broker may
// have the request, so the outcome is a failure that claims delivery. A broker that cannot admit
// the Build yet answers "waiting", and the caller delivers again on a new connection.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "jps_records/build_records.hpp"
#include "jps_client/exact_stop.hpp"
#include "rt/deadline.hpp"

namespace velmora::headless_jps {

struct AdmissionWaiting {
  std::string reason;
  std::optional<std::uint64_t> operating_physical_mebibytes;
};

using BuildDeliveryResult = std::variant<HeadlessJpsBuildOutcome, AdmissionWaiting>;

// A failed outcome with the broker's reason; delivered exactly when there is no closure slot.
HeadlessJpsBuildOutcome ownership_admission_closed_outcome(std::string reason, bool has_closure_slot);

BuildDeliveryResult deliver_broker_build_request(const std::string& token, const BrokerPaths& paths,
                                                 const std::filesystem::path& root,
                                                 const HeadlessJpsBuildRequest& request,
                                                 std::optional<rt::Clock::time_point> deadline,
                                                 const ExactStopContext& context);

}  // namespace velmora::headless_jps
