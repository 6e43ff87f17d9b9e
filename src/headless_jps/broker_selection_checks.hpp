#pragma once
// The broker's own checks that a status or a fence serves a selection. Until the broker is built
// every check refuses, so nothing is reused or released on an unproved selection.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error/result.hpp"
#include "headless_jps/broker_fence.hpp"
#include "headless_jps/broker_paths.hpp"
#include "headless_jps/build_scope.hpp"
#include "headless_jps/launch_inputs.hpp"
#include "headless_jps/launch_status.hpp"
#include "headless_jps/status_records.hpp"

namespace velmora::headless_jps {

inline constexpr std::string_view kBrokerNotBuilt = "the standalone JPS broker is not built in this engine";

class BrokerSelectionChecks {
 public:
  virtual ~BrokerSelectionChecks() = default;
  // A READY status serves the project, Application and IDE `Contents` of a Build.
  virtual Status validate_fast_ready_broker_selection(const HeadlessJpsStatus& status,
                                                      const std::filesystem::path& project_root,
                                                      std::string_view application,
                                                      const std::filesystem::path& ide_contents);
  // A live status (or, without a usable one, the fence) belongs to the selection and its scope.
  virtual Status validate_live_or_durable_selection(const BrokerPaths& paths, const LaunchStatusInputs& launch,
                                                    std::string_view application, const SelectedScopeIdentity& scope,
                                                    const HeadlessJpsStatus& status);
  // A live identity's request fields are those of the scope it is observed under.
  virtual Status validate_live_scope_identity(const HeadlessJpsIdentity& identity, const ResolvedBuildScope& scope);
  // A READY status's identity serves the selection; its builder's pid.
  virtual Result<std::optional<std::uint32_t>> validate_ready_selection_identity(const HeadlessJpsStatus& status);
};

BrokerSelectionChecks& engine_broker_selection_checks();

}  // namespace velmora::headless_jps
