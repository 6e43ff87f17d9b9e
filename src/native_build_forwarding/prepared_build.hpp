#pragma once
// The prepared native Studio build and the three guards every step before delivery shares:
// the admission check (cancel marker, foreground deadline), the pre-forward boundary around
// the last proof before a request may leave the engine, and the delivery-started flag, set
// once just before the first byte of a request goes to the IDE and never reset.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "ide_runtime/ide_script_endpoint.hpp"
#include "ide_runtime/native_build_result.hpp"
#include "ide_runtime/records.hpp"
#include "rt/deadline.hpp"

namespace velmora::native_build_forwarding {

using PreparedIdeScriptForwarder = ide_runtime::MacosIdeScriptEndpoint;

struct PreparedIntellijIncrementalBuild {
  std::filesystem::path project_root;
  std::string application_name;
  ide_runtime::IdeInstallation ide;
  std::uint32_t ide_pid = 0;
  std::string ide_process_instance;
  PreparedIdeScriptForwarder forwarder;
  std::filesystem::path idea_properties_path;
  std::filesystem::path idea_config_path;
  std::filesystem::path idea_system_path;
  std::string build_memory_profile_digest;
  std::optional<std::filesystem::path> cancel_file;
  std::optional<rt::Clock::time_point> foreground_deadline;
  std::uint64_t build_process_heap_mib = 0;
  std::uint64_t host_memory_mib = 0;
  std::uint64_t safe_heap_ceiling_mib = 0;
  bool safe_heap_ceiling_set = false;
  std::optional<std::uint64_t> prior_heap_mib;
  bool wait_for_active_build = false;
  ide_runtime::NativeBeforeLaunchBuildKind before_launch_task;
  // Whether the host's admission enforces its capacity (the plan was resolved that way).
  bool capacity_enforcement = true;

  // The ceiling the script and the result validation use.
  std::uint64_t effective_heap_ceiling_mib() const noexcept {
    return safe_heap_ceiling_set ? safe_heap_ceiling_mib : 131'072;
  }
  ide_runtime::ValidatedIdeScriptProfile profile() const {
    return {idea_properties_path, idea_config_path, idea_system_path};
  }
};

// The pre-forward admission of a run.
struct NativePreForwardAdmission {
  std::optional<std::filesystem::path> cancel_file;
  std::optional<rt::Clock::time_point> foreground_deadline;
  bool unbounded() const noexcept { return !cancel_file && !foreground_deadline; }
};

using DeliveryStartedFlag = std::shared_ptr<std::atomic<bool>>;

Status ensure_native_pre_forward_admission_active(const std::optional<std::filesystem::path>& cancel_file,
                                                  std::optional<rt::Clock::time_point> foreground_deadline);
inline Status ensure_native_pre_forward_admission_active(const NativePreForwardAdmission& admission) {
  return ensure_native_pre_forward_admission_active(admission.cancel_file, admission.foreground_deadline);
}

// Admission, the check, admission again; the first failure is the result.
Status run_native_pre_forward_boundary(const NativePreForwardAdmission& admission,
                                       const std::function<Status()>& check);

// Admission, then the one swap of the flag to true ("native Studio ideScript delivery was
// started more than once" when it already was).
Status begin_native_ide_script_delivery(const NativePreForwardAdmission& admission, const DeliveryStartedFlag& flag);

}  // namespace velmora::native_build_forwarding
