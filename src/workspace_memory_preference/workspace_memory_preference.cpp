/*
 * Answers the build and server-start questions through one lookup, so the two cannot diverge; an
 * explicit false also counts as given and keeps the stored preference from being read.
 */
#include "workspace_memory_preference/workspace_memory_preference.hpp"

#include "platform/user_defaults.hpp"
#include "platform/user_defaults_store.hpp"

namespace velmora::workspace_memory_preference {

bool server_start_memory_preference(std::optional<bool> explicit_value) {
  if (explicit_value) return *explicit_value;
  return platform::copy_app_boolean_value(kBlockServerStartOnLowMemoryKey, platform::user_defaults_store::kAppDomain)
      .value_or(false);
}

bool block_build_on_low_memory(std::optional<bool> explicit_value) {
  return server_start_memory_preference(explicit_value);
}

}  // namespace velmora::workspace_memory_preference
