#pragma once
// What a release asks the stopping broker to do with its restart checkpoint: keep it only when a
// READY broker with its whole compiler generation answered and the released scope is not a
// project-wide rebuild.

#include <optional>
#include <string_view>

#include "headless_jps/status_records.hpp"
#include "headless_jps/wire_messages.hpp"

namespace velmora::headless_jps::stop_preparation {

RestartCheckpointDisposition release_disposition(const std::optional<HeadlessJpsStatus>& live,
                                                 std::string_view released_request_kind);

}  // namespace velmora::headless_jps::stop_preparation
