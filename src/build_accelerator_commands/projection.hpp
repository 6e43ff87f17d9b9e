#pragma once
// The broker's passive status projected into a Build Accelerator report for a selection. The
// status is trusted only when it is coherent and bound to this project and selection; anything
// else shows a blocked, unhealthy broker. Never contacts the broker, never writes a file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "build_accelerator/report.hpp"
#include "build_accelerator/selection.hpp"
#include "jps_records/status_records.hpp"

namespace velmora::build_accelerator {

enum class FsStateVerdict : std::uint8_t { WithOrdinal, WithoutOrdinal, Inconsistent };
struct FsStateCheck {
  FsStateVerdict verdict = FsStateVerdict::Inconsistent;
  std::optional<std::uint64_t> last_ordinal;
};

BuildAcceleratorReport project_headless_jps_status_for_selection(BuildAcceleratorReport report,
                                                                 const std::filesystem::path& project_root,
                                                                 const headless_jps::HeadlessJpsStatus& status,
                                                                 const BuildAcceleratorSelection& selection);
void mark_broker_projection_unhealthy(BuildAcceleratorReport& report, std::string_view message);
FsStateCheck verify_headless_jps_fs_state(const headless_jps::HeadlessJpsStatus& status,
                                          const headless_jps::HeadlessJpsIdentity* identity);
bool headless_jps_identity_is_bounded(const headless_jps::HeadlessJpsIdentity& identity,
                                      const std::filesystem::path& project_root);
bool headless_jps_identity_has_coherent_runtime_fields(const headless_jps::HeadlessJpsIdentity& identity);
bool headless_jps_identity_is_live(const headless_jps::HeadlessJpsIdentity& identity);
// Steps 1 to 6 of the projection only: Studio opening a project binds no selection yet.
Result<BuildAcceleratorReport> inspect_build_accelerator_unbound_for_ownership_transition(
    const std::filesystem::path& project_root);

}  // namespace velmora::build_accelerator
