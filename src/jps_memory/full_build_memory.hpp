#pragma once
// The memory a forced full compile of every project target cost, as a machine-readable
// assessment appended to the Build's output for people and tools that size the build heap. It
// is a measured estimate only: it never changes a heap, a setting or an admission. Nothing here
// fails; missing or implausible inputs leave their fields null. Pure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "jps_memory/heap_telemetry.hpp"
#include "jps_records/build_records.hpp"

namespace velmora::headless_jps::full_build_memory {

inline constexpr std::string_view kAssessmentSchema = "full_build_memory_assessment.v2";

// The identity of the measured compile.
struct Context {
  std::filesystem::path project_root;
  std::string application_name;
  std::string ide_build;
  std::filesystem::path ide_home;
  std::filesystem::path java_executable;
  std::string jdk_version;
  std::string generation_fingerprint;
  std::string scope_parameter_fingerprint;
  std::string request_fingerprint;
  std::uint64_t compiler_heap_mib = 0;          // the builder's maximum heap
  std::uint64_t configured_full_claim_mib = 0;  // the standalone compiler claim of that heap
  bool gosu_test_compilation_enabled = false;

  // The context of an admitted Build given as `admitted` (its configured claim is computed
  // here): none unless the request kind is "project_rebuild" and the heap has a standalone claim.
  static std::optional<Context> for_rebuild(std::string_view request_kind, Context admitted);
};

struct Assessment {
  std::string schema_version{kAssessmentSchema};
  Context context;
  std::optional<std::uint64_t> family_lifetime_peak_upper_bound_mib;
  std::optional<std::uint64_t> estimated_full_workload_mib;
  std::optional<HeapTelemetry> heap;
  std::optional<bool> source_writes_owned;  // none: unknown
  bool assessment_qualified = false;
  bool incremental_continuity_preserved = false;
  bool changes_heap_or_admission = false;

  // The estimate needs a non-zero peak and source writes proved to be the builder's own;
  // telemetry above the compiler's heap is dropped.
  static Assessment make(Context context, std::optional<std::uint64_t> family_peak_mib,
                         std::optional<HeapTelemetry> heap, std::optional<bool> source_writes_owned);

  // Appends the report to a delivered, completed outcome's stdout; any other outcome, or a
  // record that cannot be written, is left unchanged.
  void append_after_full_compile(HeadlessJpsBuildOutcome& outcome, bool incremental_continuity) &&;
};

}  // namespace velmora::headless_jps::full_build_memory
