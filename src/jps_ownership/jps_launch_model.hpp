#pragma once
// The engine's JPS launch model with what it reaches through the process scan: the ownership
// proof that no Studio and no other BuildMain owns a project's JPS, and a project server's
// activity for a rebuild. Also the broker Build's services around it.

#include "jps_client/broker_client.hpp"
#include "jps_client/launch_model.hpp"

namespace velmora::headless_jps {

LaunchModelServices jps_launch_model_services();

// One model for the process, under the account database's home.
LaunchModel& engine_jps_launch_model();

// The exact stop context and this model.
HeadlessJpsBuildServices headless_jps_build_services();

}  // namespace velmora::headless_jps
