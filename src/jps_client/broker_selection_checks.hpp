#pragma once
// The checks a client makes before it reuses a running broker: that its live status, or without a
// usable one its durable fence, serves exactly the selected project, IDE generation, Application
// and scope, and for the fast path that its fence and processes are still the ones it reports.
// Each returns success or the first failing step's refusal; none writes anything. The interface
// lets the client's tests put their own answers in place of these.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "error/result.hpp"
#include "jps_state/broker_fence.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_launch/build_scope.hpp"
#include "jps_records/launch_inputs.hpp"
#include "jps_launch/launch_status.hpp"
#include "jps_records/status_records.hpp"

namespace velmora::headless_jps {

// "live JPS broker has no exact frozen Application scope identity; recovery is required", or the
// scope differs. The request fingerprint is only checked to be 64 hexadecimal digits: it changes
// with every request's execution session.
Status validate_live_scope_identity(const HeadlessJpsIdentity& identity, const SelectedScopeIdentity& scope);
// The status describes the launch's generation, names the Application and carries the scope; its
// builder's pid (absent stays absent).
Result<std::optional<std::uint32_t>> validate_ready_selection_identity(const HeadlessJpsStatus& status,
                                                                       const LaunchStatusInputs& launch,
                                                                       std::string_view application,
                                                                       const SelectedScopeIdentity& scope);
// As above when the status names the Application; otherwise the project's fence decides (and
// gives its builder's pid). Reads the fence file.
Result<std::optional<std::uint32_t>> validate_live_or_durable_selection(const HeadlessJpsStatus& status,
                                                                        const BrokerPaths& paths,
                                                                        const LaunchStatusInputs& launch,
                                                                        std::string_view application,
                                                                        const SelectedScopeIdentity& scope);
// A coherent request-free READY snapshot of the project whose identity, fence and live processes
// all agree, for the Application and IDE home (`Contents`). Reads the IDE's product identity, the
// fence file and the process table.
Status validate_fast_ready_broker_selection(const HeadlessJpsStatus& status, const BrokerPaths& paths,
                                            const std::filesystem::path& project_root, std::string_view application,
                                            const std::filesystem::path& ide_home);
// The generation's Java runs major version 11 ("11", "11.0.22", "11+28", "11-ea").
Status validate_clean_maintenance_runtime(std::string_view java_version);

class BrokerSelectionChecks {
 public:
  // The broker paths of the fast path are the effective account's unless `account_home` names another.
  explicit BrokerSelectionChecks(std::optional<std::filesystem::path> account_home = std::nullopt)
      : account_home_(std::move(account_home)) {}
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
  // The builder's pid of a status that `validate_live_or_durable_selection` accepted under its own
  // Application name; a status without an identity is refused.
  virtual Result<std::optional<std::uint32_t>> validate_ready_selection_identity(const HeadlessJpsStatus& status);

 private:
  std::optional<std::filesystem::path> account_home_;
};

BrokerSelectionChecks& engine_broker_selection_checks();

}  // namespace velmora::headless_jps
