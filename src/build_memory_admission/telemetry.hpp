#pragma once
// What build-memory admission can observe about the host and about exact processes. The
// admission code never asks the operating system itself: it reads the host through a
// MemoryTelemetryObserver and proves process identities through a ProcessIdentityObserver,
// each shared by the facade and its workers (read-only, any thread). Tests put their own
// implementations in place; the system ones read this host.
//
// Linux readings behind the system telemetry (platform/host_memory_linux.hpp): the host
// total is the one host-total function (MemTotal capped by the cgroup v2 limit); available
// memory is MemAvailable (cgroup-aware); swap is SwapTotal/SwapFree without zram devices;
// swap traffic is pswpin/pswpout; pressure comes from PSI. There is no commit telemetry
// (available_commit_bytes is never reported) and no swap growth volume (swap_growth is
// always absent, so swap never qualifies as burst backing).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "build_memory_admission/bindings.hpp"
#include "build_memory_admission/records.hpp"
#include "build_memory_calculator/calculator.hpp"
#include "error/result.hpp"
#include "host_memory/host_memory.hpp"
#include "platform/host_memory_linux.hpp"
#include "rt/deadline.hpp"

namespace velmora::build_memory_admission {

using build_memory_calculator::HostMemoryPressure;

struct HostSwapGrowth {
  std::uint64_t volume_id = 0;  // never 0
  std::uint64_t available_bytes = 0;
  std::uint64_t total_bytes = 0;
  friend bool operator==(const HostSwapGrowth&, const HostSwapGrowth&) = default;
};

struct HostSwapActivitySnapshot {
  // Taken right after the counters were read; absent after a combination that cannot
  // vouch for it.
  std::optional<rt::Clock::time_point> observed_at;
  std::uint64_t swap_in_bytes = 0;
  std::uint64_t swap_out_bytes = 0;
  friend bool operator==(const HostSwapActivitySnapshot&, const HostSwapActivitySnapshot&) = default;
};

struct HostMemorySnapshot {
  std::optional<std::uint64_t> available_commit_bytes;  // never reported here
  std::uint64_t total_physical_bytes = 0;               // never 0
  std::uint64_t available_physical_bytes = 0;           // never above the total
  std::optional<host_memory::HostSwapUsage> swap;
  std::optional<HostSwapGrowth> swap_growth;
  std::optional<HostSwapActivitySnapshot> swap_activity;
  HostMemoryPressure pressure = HostMemoryPressure::Unknown;
  friend bool operator==(const HostMemorySnapshot&, const HostMemorySnapshot&) = default;
};

// A process memory reading, and whether its figure is a resident size confirmed by a
// compiler probe (only such a figure counts as measured resident memory).
struct AdmissionProcessMemory {
  host_memory::ProcessMemorySnapshot snapshot;
  bool resident_from_dormant_probe = false;
  friend bool operator==(const AdmissionProcessMemory&, const AdmissionProcessMemory&) = default;
};

class MemoryTelemetryObserver {
 public:
  virtual ~MemoryTelemetryObserver() = default;
  // One reading of the host, or an Io error.
  virtual Result<HostMemorySnapshot> host_snapshot() const = 0;
  // The instant by which an active-compiler probe must be done; none by default.
  virtual std::optional<rt::Clock::time_point> optional_active_probe_deadline(rt::Clock::time_point deadline) const;
  // Nothing when the process has gone.
  virtual Result<std::optional<AdmissionProcessMemory>> exact_process_snapshot(const ProcessBinding& binding) const = 0;
  virtual std::optional<std::uint64_t> active_compiler_resident_bytes(const ActiveCompilerMemoryTarget& target,
                                                                      rt::Clock::time_point deadline) const = 0;
  virtual Result<std::optional<AdmissionProcessMemory>> supervised_process_group_snapshot(
      const SupervisedProcessGroupBinding& group) const = 0;
};

enum class ProcessIdentityStateKind : std::uint8_t { Live, Absent, Unverifiable };
struct ProcessIdentityState {
  ProcessIdentityStateKind kind = ProcessIdentityStateKind::Unverifiable;
  std::string process_instance_id;  // Live only

  static ProcessIdentityState live(std::string id) { return {ProcessIdentityStateKind::Live, std::move(id)}; }
  static ProcessIdentityState absent() { return {ProcessIdentityStateKind::Absent, {}}; }
  static ProcessIdentityState unverifiable() { return {ProcessIdentityStateKind::Unverifiable, {}}; }
  friend bool operator==(const ProcessIdentityState&, const ProcessIdentityState&) = default;
};

class ProcessIdentityObserver {
 public:
  virtual ~ProcessIdentityObserver() = default;
  // Never fails.
  virtual ProcessIdentityState state(std::uint32_t pid) const = 0;
  // true: the group is proven gone; false: a member may exist.
  virtual Result<bool> group_is_proved_absent(const SupervisedProcessGroupBinding& group) const = 0;
};

// The broker-side resident size of a dormant compiler; never blocks.
class DormantCompilerResidentProbe {
 public:
  virtual ~DormantCompilerResidentProbe() = default;
  virtual std::optional<std::uint64_t> resident_bytes(std::uint32_t pid) const = 0;
};

class SystemMemoryTelemetryObserver final : public MemoryTelemetryObserver {
 public:
  // This host; the host total is read once per process.
  SystemMemoryTelemetryObserver() = default;
  // Under other roots (fixture trees), read afresh every time.
  explicit SystemMemoryTelemetryObserver(platform::LinuxMemoryRoots roots) : roots_(std::move(roots)) {}

  Result<HostMemorySnapshot> host_snapshot() const override;
  Result<std::optional<AdmissionProcessMemory>> exact_process_snapshot(const ProcessBinding& binding) const override;
  std::optional<std::uint64_t> active_compiler_resident_bytes(const ActiveCompilerMemoryTarget& target,
                                                              rt::Clock::time_point deadline) const override;
  Result<std::optional<AdmissionProcessMemory>> supervised_process_group_snapshot(
      const SupervisedProcessGroupBinding& group) const override;

 private:
  std::optional<platform::LinuxMemoryRoots> roots_;
};

// `state`: Live with the process instance id when one can be read (a zombie keeps its id
// until it is reaped); Absent only when kill(pid, 0) fails with ESRCH; else Unverifiable,
// also for a pid above 2^31 - 1. `group_is_proved_absent` validates the binding, then a
// null signal to the group proves it gone only by ESRCH.
class SystemProcessIdentityObserver final : public ProcessIdentityObserver {
 public:
  ProcessIdentityState state(std::uint32_t pid) const override;
  Result<bool> group_is_proved_absent(const SupervisedProcessGroupBinding& group) const override;
};

// Put in front of the telemetry for one admission attempt that may count a dormant
// compiler of its own workload by the broker's probe: that compiler's snapshot takes the
// probe's resident size (at most `resident_ceiling_bytes`, identity proven before and
// after) and is marked probe-confirmed. Everything else passes through.
class DormantCandidateMemoryObserver final : public MemoryTelemetryObserver {
 public:
  DormantCandidateMemoryObserver(const DormantCompilerResidentProbe* resident_probe,
                                 const MemoryTelemetryObserver& inner, const ProcessIdentityObserver& identity,
                                 std::optional<ProcessBinding> candidate, std::uint64_t resident_ceiling_bytes,
                                 std::optional<rt::Clock::time_point> probe_deadline)
      : resident_probe_(resident_probe),
        inner_(inner),
        identity_(identity),
        candidate_(std::move(candidate)),
        resident_ceiling_bytes_(resident_ceiling_bytes),
        probe_deadline_(probe_deadline) {}

  Result<HostMemorySnapshot> host_snapshot() const override { return inner_.host_snapshot(); }
  std::optional<rt::Clock::time_point> optional_active_probe_deadline(rt::Clock::time_point deadline) const override;
  Result<std::optional<AdmissionProcessMemory>> exact_process_snapshot(const ProcessBinding& binding) const override;
  std::optional<std::uint64_t> active_compiler_resident_bytes(const ActiveCompilerMemoryTarget& target,
                                                              rt::Clock::time_point deadline) const override {
    return inner_.active_compiler_resident_bytes(target, deadline);
  }
  Result<std::optional<AdmissionProcessMemory>> supervised_process_group_snapshot(
      const SupervisedProcessGroupBinding& group) const override {
    return inner_.supervised_process_group_snapshot(group);
  }

 private:
  const DormantCompilerResidentProbe* resident_probe_;
  const MemoryTelemetryObserver& inner_;
  const ProcessIdentityObserver& identity_;
  std::optional<ProcessBinding> candidate_;
  std::uint64_t resident_ceiling_bytes_;
  std::optional<rt::Clock::time_point> probe_deadline_;
};

enum class ExactBindingState : std::uint8_t { Current, Absent, Replaced, Unverifiable };
ExactBindingState exact_binding_state(const ProcessIdentityObserver& identity, const ProcessBinding& binding);
// Current passes; "PID {pid} exited before build-memory compiler binding"; "PID {pid} names a
// different process instance; refusing build-memory compiler binding"; "exact identity for
// compiler PID {pid} is unavailable; refusing build-memory compiler binding".
Status require_exact_binding_current(const ProcessIdentityObserver& identity, const ProcessBinding& binding);

}  // namespace velmora::build_memory_admission
