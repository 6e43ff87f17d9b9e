#pragma once
// What a per-launch server log shows so far: a finished startup, a failed one, or neither.
// Process scanning classifies launches the same way below this module, so the inspection
// lives in app_owned_log/launch_lifecycle.hpp; these are this module's names for it.

#include "app_owned_log/launch_lifecycle.hpp"

namespace velmora::logs {

using app_owned_log::app_owned_server_launch_lifecycle;
using app_owned_log::AppOwnedLaunchLifecycle;
using app_owned_log::ensure_open_app_owned_log_matches_path;
using app_owned_log::inspect_app_owned_lifecycle_chunk;
using app_owned_log::read_exact_log_range;

}  // namespace velmora::logs
