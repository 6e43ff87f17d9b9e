#pragma once
// The answer to a dry-run Build: everything a real build would use is resolved (declarations,
// Make policy, include-tests verdict, scope) and described in one sentence, with nothing
// launched, requested or written.

#include <string>

#include "error/result.hpp"
#include "jps_records/build_records.hpp"
#include "jps_launch/build_scope.hpp"

namespace velmora::headless_jps::launch_plan {

// The request's scope and Gosu fail-on-error override are replaced by the Make policy's (a
// project rebuild keeps its scope and checks errors). `server_activity` decides a rebuild.
Result<std::string> dry_run(HeadlessJpsBuildRequest& request, const ServerActivityCheck& server_activity = {});

}  // namespace velmora::headless_jps::launch_plan
