#pragma once
// The one minimal environment of every child started for standalone JPS work (builder,
// controller, controller compile, broker, capability probe): HOME from the account database,
// PATH "/usr/bin:/bin" and LANG "C.UTF-8", nothing inherited, so no credential, token, proxy,
// Java option or IDE variable of the engine's environment reaches them. C.UTF-8 because it is
// the UTF-8 locale every Linux has: under a missing locale the JVM reads file names as ASCII.

#include "error/result.hpp"
#include "platform/spawn.hpp"

namespace velmora::headless_jps {

// Changes only the command's environment; on failure leaves the command unchanged.
Status apply_credential_free_child_environment(platform::SpawnRequest& command);

}  // namespace velmora::headless_jps
