#pragma once
// The capacity arithmetic of build-memory admission: may one candidate (a compiler or build
// process with a JVM heap, or a preparation step without one) take memory now, beside the
// claims already admitted, on a host observed once?
//
// Pure: no input or output, no state, no lock, no wait; any thread. Every figure is whole
// MiB in an unsigned 64-bit integer, every sum is tested for overflow, and an overflow is a
// rejection, never a wrap-around. The caller (the admission attempt) gathers the inputs under
// the registry lock and turns the verdict into an admission, a capacity refusal or an error.
//
// The model: the host's available memory already reflects what admitted processes hold, so
// only each claim's outstanding growth max(claim - resident, 0) is reserved; a full peak
// (the whole JVM heap included) must be backed by RAM plus qualified unused swap; a fixed
// reserve is kept for the rest of the system.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::build_memory_calculator {

// The structural limits of a host of T MiB (defined for T = 0 as well):
//   physical reserve  max(ceil(T / 20), 1024)
//   burst reserve     physical reserve + max(ceil(T / 50), 512)
//   hard heap ceiling min(max(T - max(ceil(8T / 100), 2048), 0), 131072)
// The ceiling is also the host's claim accounting budget of the admission registry.
struct StructuralMemoryLimits {
  std::uint64_t physical_reserve_mebibytes = 0;
  std::uint64_t burst_reserve_mebibytes = 0;
  std::uint64_t hard_heap_ceiling_mebibytes = 0;
  friend bool operator==(const StructuralMemoryLimits&, const StructuralMemoryLimits&) = default;
};

// The largest JVM heap any plan or claim accepts.
inline constexpr std::uint64_t kMaximumHeapMebibytes = 131072;

// The kernel's memory pressure as the telemetry maps it, in this order.
enum class HostMemoryPressure : std::uint8_t { Normal, Warning, Critical, Unknown };
// The variant name ("Normal", "Warning", "Critical", "Unknown").
std::string_view host_memory_pressure_name(HostMemoryPressure pressure) noexcept;

struct ExistingMemoryClaim {
  std::uint64_t predicted_claim_mebibytes = 0;  // operating claim; non-zero
  std::uint64_t resident_mebibytes = 0;         // observed resident size, 0 when none
  friend bool operator==(const ExistingMemoryClaim&, const ExistingMemoryClaim&) = default;
};

struct FullPeakBacking {
  // The existing claim the candidate replaces: left out of every sum over existing claims,
  // its resident size counted as already held by the candidate.
  std::optional<std::size_t> replaced_existing_index;
  std::vector<std::uint64_t> existing_full_peaks_mebibytes;  // one per existing claim, same order
  std::uint64_t backing_available_mebibytes = 0;             // RAM plus qualified unused swap
  std::uint64_t candidate_full_peak_mebibytes = 0;
  std::uint64_t candidate_full_growth_mebibytes = 0;
};

// Never supplied by this system's admission layer; kept for its checks and arithmetic.
struct WindowsCommitClaims {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> existing_claims;  // (claim, charged now)
  std::uint64_t commit_available_mebibytes = 0;
  std::uint64_t candidate_claim_mebibytes = 0;
};

// The host and the admitted claims a candidate is judged against.
struct AdmissionContext {
  std::vector<ExistingMemoryClaim> existing_claims;
  std::optional<FullPeakBacking> full_backing;  // absent: only operating claims are known
  std::optional<WindowsCommitClaims> windows_commit;
  std::uint64_t total_physical_mebibytes = 0;
  std::uint64_t available_physical_mebibytes = 0;
  bool host_telemetry_unavailable = false;  // no complete fresh host observation
  HostMemoryPressure pressure = HostMemoryPressure::Unknown;
};

struct ResourceAdmissionInput : AdmissionContext {
  std::optional<std::uint64_t> candidate_heap_mebibytes;   // present for build work only
  std::uint64_t candidate_predicted_claim_mebibytes = 0;   // the operating peak
  std::uint64_t candidate_operating_growth_mebibytes = 0;  // at most the peak
};

struct BuildMemoryAdmissionInput : AdmissionContext {
  std::uint64_t candidate_heap_mebibytes = 0;
  std::uint64_t candidate_predicted_claim_mebibytes = 0;
  std::uint64_t candidate_operating_growth_mebibytes = 0;
};

struct PreparationMemoryAdmissionInput : AdmissionContext {
  std::uint64_t complete_physical_demand_mebibytes = 0;
};

// Why a candidate is refused, in this order of kinds.
enum class AdmissionRejectionKind : std::uint8_t {
  InvalidInput,
  ArithmeticOverflow,
  CandidateExceedsStructuralHeapCeiling,
  HostMemoryPressure,
  InsufficientPhysicalHeadroom,
  HostTelemetryUnavailable,
  InsufficientBurstBackingHeadroom,
  InsufficientWindowsCommitHeadroom,
};

struct AdmissionRejection {
  AdmissionRejectionKind kind = AdmissionRejectionKind::InvalidInput;
  std::string_view message;                                  // InvalidInput, ArithmeticOverflow
  HostMemoryPressure pressure = HostMemoryPressure::Normal;  // HostMemoryPressure
  std::uint64_t available_mebibytes = 0;                     // the three headroom kinds
  std::uint64_t required_mebibytes = 0;
  std::uint64_t candidate_heap_mebibytes = 0;  // CandidateExceedsStructuralHeapCeiling
  std::uint64_t hard_heap_ceiling_mebibytes = 0;

  static AdmissionRejection invalid_input(std::string_view message);
  static AdmissionRejection arithmetic_overflow(std::string_view message);
  static AdmissionRejection exceeds_structural_heap_ceiling(std::uint64_t heap, std::uint64_t ceiling);
  static AdmissionRejection host_memory_pressure(HostMemoryPressure level);
  static AdmissionRejection insufficient_physical_headroom(std::uint64_t available, std::uint64_t required);
  static AdmissionRejection host_telemetry_unavailable();
  static AdmissionRejection insufficient_burst_backing_headroom(std::uint64_t available, std::uint64_t required);
  static AdmissionRejection insufficient_windows_commit_headroom(std::uint64_t available, std::uint64_t required);

  // The text form users see inside admission errors, for example
  // InvalidInput("total physical memory must be non-zero"), HostMemoryPressure(Critical),
  // InsufficientPhysicalHeadroom { available_mebibytes: 9000, required_mebibytes: 9295 },
  // HostTelemetryUnavailable.
  std::string text() const;

  friend bool operator==(const AdmissionRejection&, const AdmissionRejection&) = default;
};

struct ResourceAdmissionOutcome {
  std::optional<AdmissionRejection> rejection;  // absent: admitted
  // Each filled as soon as it has been computed, so a rejection shows how far it got.
  std::optional<std::uint64_t> existing_outstanding_growth_mebibytes;
  std::optional<std::uint64_t> required_physical_headroom_mebibytes;
  std::optional<std::uint64_t> required_full_backing_headroom_mebibytes;
  std::optional<std::uint64_t> required_windows_commit_headroom_mebibytes;
  StructuralMemoryLimits structural_limits;  // always filled
  bool host_telemetry_unavailable = false;   // the input flag

  bool admitted() const noexcept { return !rejection.has_value(); }
};

StructuralMemoryLimits structural_memory_limits(std::uint64_t total_physical_mebibytes) noexcept;

ResourceAdmissionOutcome calculate_build_memory_admission(const BuildMemoryAdmissionInput& input);
// Preparation work is never discounted by memory it already holds: its operating peak and
// growth are both its complete demand.
ResourceAdmissionOutcome calculate_preparation_memory_admission(const PreparationMemoryAdmissionInput& input);
// The common decision behind both.
ResourceAdmissionOutcome calculate_resource_admission(const ResourceAdmissionInput& input);

}  // namespace velmora::build_memory_calculator
