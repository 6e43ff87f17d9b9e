// Fixtures made with the engine's own code.

#include <gtest/gtest.h>

#include "logs/app_owned_log.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac::testing {

ReservedServerLog reserveServerLog(const std::filesystem::path& projectRoot, const std::string& applicationName) {
  auto reserved = logs::reserve_app_owned_server_log(projectRoot, applicationName);
  if (!reserved) {
    ADD_FAILURE() << reserved.error().text();
    return {};
  }
  return {reserved->launch_id, reserved->path};
}

}  // namespace velmora::mac::testing
