#pragma once
// The field table of a durable process identity, shared by the fence and the shutdown marker.
// Brings in the JSON library: include from .cpp files only.

#include "jps_state/broker_fence.hpp"
#include "json/fields.hpp"

namespace velmora::headless_jps {

inline constexpr auto kProcessIdentityFields = json::record<DurableProcessIdentity>(
    "struct DurableProcessIdentity", json::required("pid", &DurableProcessIdentity::pid),
    json::required("process_instance_id", &DurableProcessIdentity::process_instance_id));

}  // namespace velmora::headless_jps
