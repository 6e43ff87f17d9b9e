/*
 * Reads host memory, process memory and process identity from the system and turns them into the
 * records admission decides on. Host figures are checked against each other before they leave,
 * while swap details that cannot be trusted are left out instead of failing the reading. Process
 * figures start out unconfirmed; the dormant-candidate observer wraps another observer and
 * replaces one process's figure with a probed resident size, provided its identity holds both
 * before and after the probe. Identity checks compare instance ids as well as pids, because a pid
 * can be reused.
 */
#include "build_memory_admission/telemetry.hpp"

#include <signal.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include "build_memory_admission/validation.hpp"
#include "jps_client/active_resident_memory.hpp"
#include "process/settlement.hpp"
#include "process_scan/instance_id.hpp"

namespace velmora::build_memory_admission {

namespace {

IoError invalid_data(std::string text) { return IoError::custom(IoKind::invalid_data, std::move(text)); }

// The page size, read once per process (a failure is not kept).
Result<std::uint64_t> cached_page_size() {
  // Zero means not read yet. Threads that race here may each read the page size, which is harmless
  // because they store the same value.
  static std::atomic<std::uint64_t> cached{0};
  if (const std::uint64_t known = cached.load(std::memory_order_acquire); known != 0) return known;
  const std::uint64_t size = TRY(platform::page_size_bytes());
  cached.store(size, std::memory_order_release);
  return size;
}

HostMemoryPressure pressure_of(platform::MemoryPressureLevel level) {
  switch (level) {
    case platform::MemoryPressureLevel::Normal:
      return HostMemoryPressure::Normal;
    case platform::MemoryPressureLevel::Warning:
      return HostMemoryPressure::Warning;
    case platform::MemoryPressureLevel::Critical:
      return HostMemoryPressure::Critical;
    case platform::MemoryPressureLevel::Unknown:
      break;
  }
  return HostMemoryPressure::Unknown;
}

// The false flag marks the figure as not confirmed by a probe; in this code only
// DormantCandidateMemoryObserver sets it to true.
std::optional<AdmissionProcessMemory> unconfirmed(const std::optional<host_memory::ProcessMemorySnapshot>& snapshot) {
  if (!snapshot) return std::nullopt;
  return AdmissionProcessMemory{*snapshot, false};
}

}  // namespace

std::optional<rt::Clock::time_point> MemoryTelemetryObserver::optional_active_probe_deadline(
    rt::Clock::time_point) const {
  return std::nullopt;
}

Result<HostMemorySnapshot> SystemMemoryTelemetryObserver::host_snapshot() const {
  const platform::LinuxMemoryRoots roots = roots_.value_or(platform::LinuxMemoryRoots{});
  HostMemorySnapshot snapshot;
  // Without custom roots the total comes from the overload that takes none, while the other host
  // figures are read through default roots.
  snapshot.total_physical_bytes =
      TRY(roots_ ? platform::read_physical_memory_bytes(*roots_) : platform::read_physical_memory_bytes());
  const platform::HostMemoryReading reading = TRY(platform::read_host_memory(roots, snapshot.total_physical_bytes));
  snapshot.available_physical_bytes = reading.available_physical_bytes;
  const std::uint64_t page_size = TRY(cached_page_size());

  // Swap traffic: an unreadable or overflowing counter leaves the activity out.
  if (reading.swap_traffic) {
    HostSwapActivitySnapshot activity;
    activity.observed_at = rt::Clock::now();
    // The counters are in pages and the snapshot wants bytes: 1000 pages of 4096 bytes become
    // 4,096,000. The activity is attached only if both products fit, so a snapshot does not carry
    // one valid direction beside a wrapped one.
    if (!__builtin_mul_overflow(reading.swap_traffic->swapped_in, page_size, &activity.swap_in_bytes) &&
        !__builtin_mul_overflow(reading.swap_traffic->swapped_out, page_size, &activity.swap_out_bytes)) {
      snapshot.swap_activity = activity;
    }
  }

  Result<std::optional<host_memory::HostSwapUsage>> swap_reading = std::optional<host_memory::HostSwapUsage>();
  if (const auto& counters = reading.swap) {
    const std::uint64_t used = counters->total_bytes - counters->free_bytes;
    auto usage = host_memory::host_swap_usage_from_counters(counters->total_bytes, counters->free_bytes, used);
    // If the counters are rejected, swap_reading keeps its initial empty value, so bad swap
    // figures do not fail the host reading.
    if (usage) swap_reading = std::optional<host_memory::HostSwapUsage>(*usage);
  }
  snapshot.swap = host_memory::best_effort_swap_snapshot(std::move(swap_reading));
  snapshot.pressure = pressure_of(reading.pressure);

  // Unlike swap, the physical figures are essential, so an impossible value fails the whole
  // reading. Code after this point can rely on a nonzero total and on available not exceeding it.
  if (snapshot.total_physical_bytes == 0) return invalid_data("host reported zero physical memory");
  if (snapshot.available_physical_bytes > snapshot.total_physical_bytes) {
    return invalid_data(fmt::format("host reported {} available physical bytes, exceeding total physical memory {}",
                                    snapshot.available_physical_bytes, snapshot.total_physical_bytes));
  }
  return snapshot;
}

Result<std::optional<AdmissionProcessMemory>> SystemMemoryTelemetryObserver::exact_process_snapshot(
    const ProcessBinding& binding) const {
  return unconfirmed(TRY(host_memory::exact_process_snapshot(binding.pid, binding.process_instance_id)));
}

std::optional<std::uint64_t> SystemMemoryTelemetryObserver::active_compiler_resident_bytes(
    const ActiveCompilerMemoryTarget& target, rt::Clock::time_point deadline) const {
  return headless_jps::active_resident_memory::native::observe(target, deadline);
}

Result<std::optional<AdmissionProcessMemory>> SystemMemoryTelemetryObserver::supervised_process_group_snapshot(
    const SupervisedProcessGroupBinding& group) const {
  return unconfirmed(TRY(host_memory::supervised_process_group_snapshot(
      group.leader.pid, group.leader.process_instance_id, group.session_id, group.process_group_id)));
}

ProcessIdentityState SystemProcessIdentityObserver::state(std::uint32_t pid) const {
  // These pids must not reach kill: 0 would address the caller's own process group, and a value
  // above the signed range would turn negative, which kill also takes as a group or broadcast.
  if (pid == 0 || pid > kNativePidMax) return ProcessIdentityState::unverifiable();
  const auto native = static_cast<std::int32_t>(pid);
  if (auto id = process_scan::current_process_instance_id(native)) return ProcessIdentityState::live(std::move(*id));
  // Signal 0 delivers nothing and only tests existence. Just ESRCH proves absence; success or
  // EPERM means that something holds the pid, but without an instance id it cannot be told which
  // process, so the answer is unverifiable.
  if (::kill(native, 0) != 0 && errno == ESRCH) return ProcessIdentityState::absent();
  return ProcessIdentityState::unverifiable();
}

Result<bool> SystemProcessIdentityObserver::group_is_proved_absent(const SupervisedProcessGroupBinding& group) const {
  // Validation comes first, so a malformed binding returns an error instead of an answer about
  // some unrelated group.
  TRY(validate_supervised_process_group_binding(group));
  return process::supervised_process_group_is_proved_absent(group.process_group_id);
}

// Yields the earlier of the wrapped observer's deadline and this one's own, or whichever exists;
// nothing if neither is set.
std::optional<rt::Clock::time_point> DormantCandidateMemoryObserver::optional_active_probe_deadline(
    rt::Clock::time_point deadline) const {
  const auto inner = inner_.optional_active_probe_deadline(deadline);
  if (!inner) return probe_deadline_;
  if (!probe_deadline_) return inner;
  return std::min(*inner, *probe_deadline_);
}

// Only a failure of the wrapped observer is returned as an error. When a condition for using the
// probe is not met, its snapshot goes back unchanged and unconfirmed.
Result<std::optional<AdmissionProcessMemory>> DormantCandidateMemoryObserver::exact_process_snapshot(
    const ProcessBinding& binding) const {
  auto snapshot = TRY(inner_.exact_process_snapshot(binding));
  if (!snapshot || !candidate_ || *candidate_ != binding || resident_probe_ == nullptr) return snapshot;
  // The probe is asked by pid alone, so identity is proved on both sides of it. Without the second
  // check, a process that exited and had its pid reused during the probe could lend its size to
  // the old binding.
  if (!require_exact_binding_current(identity_, binding)) return snapshot;
  const auto resident = resident_probe_->resident_bytes(binding.pid);
  // A figure above the ceiling is discarded, not clamped, so the wrapped observer's reading
  // stands.
  if (!resident || *resident > resident_ceiling_bytes_) return snapshot;
  if (!require_exact_binding_current(identity_, binding)) return snapshot;
  // Only the physical size is replaced; the rest of the snapshot still comes from the wrapped
  // observer.
  snapshot->snapshot.physical_bytes = *resident;
  snapshot->resident_from_dormant_probe = true;
  return snapshot;
}

// Ids are compared only for a live process. If the binding holds pid 42 with id A and pid 42 now
// reports id B, the result is Replaced, which differs from Absent because the pid is in use again.
ExactBindingState exact_binding_state(const ProcessIdentityObserver& identity, const ProcessBinding& binding) {
  const ProcessIdentityState state = identity.state(binding.pid);
  switch (state.kind) {
    case ProcessIdentityStateKind::Live:
      return state.process_instance_id == binding.process_instance_id ? ExactBindingState::Current
                                                                      : ExactBindingState::Replaced;
    case ProcessIdentityStateKind::Absent:
      return ExactBindingState::Absent;
    case ProcessIdentityStateKind::Unverifiable:
      break;
  }
  return ExactBindingState::Unverifiable;
}

// Anything but Current is an error, including a state that could not be determined, so doubt
// refuses the binding. The result describes the moment of the call only, which is why
// exact_process_snapshot above asks twice.
Status require_exact_binding_current(const ProcessIdentityObserver& identity, const ProcessBinding& binding) {
  switch (exact_binding_state(identity, binding)) {
    case ExactBindingState::Current:
      return ok();
    case ExactBindingState::Absent:
      return VelmoraError::message(fmt::format("PID {} exited before build-memory compiler binding", binding.pid));
    case ExactBindingState::Replaced:
      return VelmoraError::message(fmt::format(
          "PID {} names a different process instance; refusing build-memory compiler binding", binding.pid));
    case ExactBindingState::Unverifiable:
      break;
  }
  return VelmoraError::message(fmt::format(
      "exact identity for compiler PID {} is unavailable; refusing build-memory compiler binding", binding.pid));
}

}  // namespace velmora::build_memory_admission
