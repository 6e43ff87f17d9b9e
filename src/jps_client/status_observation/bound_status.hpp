#pragma once
// A broker's live status bound to the exact endpoint through which it was read (the broker's
// process instance and the socket file's device and inode), and the presentation seal that lets
// a reader trust a passive preload status for 5 seconds while it is unchanged. Nothing here
// starts, stops or signals a broker. Blocking (750 ms stream time-outs).

#include <array>
#include <filesystem>
#include <optional>

#include "error/result.hpp"
#include "jps_client/broker_transport.hpp"
#include "jps_records/status_records.hpp"

namespace velmora::headless_jps::status_observation {

struct BoundStatus {
  HeadlessJpsStatus status;
  ExpectedBrokerEndpoint endpoint;
};

Result<BoundStatus> read_bound_status(const std::filesystem::path& project_root,
                                      const std::optional<std::filesystem::path>& account_home = std::nullopt);

// SHA-256 of the status's compact encoding; none when it cannot be encoded within 4 MiB.
std::optional<std::array<unsigned char, 32>> presentation_digest(const HeadlessJpsStatus& status);
// "preload status exceeds its bound" when there is no digest.
Status seal_presentation(HeadlessJpsStatus& status);
// Sealed at most 5 s ago and unchanged since.
bool has_verified_passive_preload_presentation(const HeadlessJpsStatus& status);

}  // namespace velmora::headless_jps::status_observation
