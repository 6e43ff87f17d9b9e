#pragma once
// The two messages of the broker socket: the request a client sends and the response the
// broker answers with, each a tagged JSON object on one line. The resident-memory probe and its
// observation belong to the memory service; here they travel as their compact JSON objects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/result.hpp"
#include "jps_records/build_records.hpp"
#include "jps_records/status_records.hpp"

namespace velmora::headless_jps {

inline constexpr std::string_view kBrokerProtocol = "headless_jps_broker.v1";

// What a stopping broker does with its restart checkpoint.
enum class RestartCheckpointDisposition : std::uint8_t { Invalidate, PreserveAfterCleanRelease };

struct BrokerWireRequest {
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct Build {
    HeadlessJpsBuildRequest request;
    bool operator==(const Build&) const = default;
  };
  struct Stop {
    RestartCheckpointDisposition checkpoint_disposition = RestartCheckpointDisposition::Invalidate;
    bool operator==(const Stop&) const = default;
  };
  struct ObserveResidentMemory {
    std::string probe_json;  // a compact JSON object
    bool operator==(const ObserveResidentMemory&) const = default;
  };
  struct YieldMemory {
    bool operator==(const YieldMemory&) const = default;
  };
  std::string protocol{kBrokerProtocol};
  std::string token;
  std::variant<Status, Build, Stop, ObserveResidentMemory, YieldMemory> body;
  bool operator==(const BrokerWireRequest&) const = default;
};

// "status", "build", "stop", "observe_resident_memory", "yield_memory".
std::string_view request_tag(const BrokerWireRequest& request) noexcept;
Result<std::string> encode_broker_wire_request(const BrokerWireRequest& request);
// The failure is the decoder's message with " at line {} column {}".
Result<BrokerWireRequest> decode_broker_wire_request(std::string_view line);

struct BrokerWireResponse {
  struct ResidentMemory {
    std::string observation_json;  // a compact JSON object
  };
  struct Status {
    HeadlessJpsStatus status;
  };
  struct Build {
    HeadlessJpsBuildOutcome outcome;
  };
  struct BuildAdmissionWaiting {
    std::string reason;
    std::optional<std::uint64_t> operating_physical_mebibytes;
  };
  struct BuildAdmissionClosed {
    std::string reason;
  };
  struct Error {
    std::string reason;
    bool request_delivered = true;
  };
  std::variant<ResidentMemory, Status, Build, BuildAdmissionWaiting, BuildAdmissionClosed, Error> body;
};

inline constexpr std::string_view kGenericMemoryWaitReason =
    "standalone JPS Build is waiting for a complete memory-admission observation";

std::string_view response_tag(const BrokerWireResponse& response) noexcept;
// Fails only when a carried record cannot be encoded (a path that is not UTF-8).
Result<std::string> encode_broker_wire_response_json(const BrokerWireResponse& response);
Result<BrokerWireResponse> decode_broker_wire_response(std::string_view line);

}  // namespace velmora::headless_jps
