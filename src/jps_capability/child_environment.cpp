/*
 * Replaces the request's whole environment list with HOME, PATH and LANG; a failed home lookup
 * leaves it untouched.
 */
#include "jps_capability/child_environment.hpp"

#include "jps_state/broker_paths.hpp"

namespace velmora::headless_jps {

Status apply_credential_free_child_environment(platform::SpawnRequest& command) {
  const auto home = TRY(effective_user_home());
  command.env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  return ok();
}

}  // namespace velmora::headless_jps
