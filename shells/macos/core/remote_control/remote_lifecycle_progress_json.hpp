#pragma once
// The JSON of a progress event, for the module's sources that write it inside their own records
// (the bodies, the journal).

#include <nlohmann/json.hpp>

#include "remote_control/remote_lifecycle_progress.hpp"

namespace velmora::mac::remote_lifecycle_progress_json {

// Adds the event's seven keys (the three optional ones only when present) to `out`, after
// validating the event.
RemoteLifecycleProgressCheck putEvent(nlohmann::ordered_json& out, const RemoteLifecycleProgressEvent& event);

}  // namespace velmora::mac::remote_lifecycle_progress_json
