/*
 * Turns the measured memory of a full compile into a JSON report at the end of the Build's stdout.
 * The context is limited to rebuilds whose heap has a claim; the assessment is then made from it,
 * keeping the measurements that pass their checks and estimating the workload where it can. The
 * append step consumes the assessment and sets the two flags that depend on the outcome just
 * before serialising. Measurements that fail a check end up as null fields, not as errors.
 */
#include "jps_memory/full_build_memory.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "build_memory_policy/plan.hpp"
#include "json/write.hpp"

namespace velmora::headless_jps::full_build_memory {
namespace {

constexpr std::uint64_t kMebibyte = 1024 * 1024;

// Adds the remainder's carry after dividing, so a count near 2^64 cannot overflow as it would by
// adding 1048575 first. 1048577 bytes give 2.
std::uint64_t mebibytes_rounded_up(std::uint64_t bytes) { return bytes / kMebibyte + (bytes % kMebibyte != 0); }

// P + max(ceil(P / 4), 1024), rounded up to a multiple of 1024; none on overflow.
std::optional<std::uint64_t> full_workload_estimate(std::uint64_t peak) {
  std::uint64_t sum = 0;
  // A peak of 5000 adds its quarter, 1250, for 6250, which rounds up to 7168. A peak of 2000 has a
  // quarter of only 500, so the floor of 1024 applies: 3024, rounded up to 3072.
  if (__builtin_add_overflow(peak, std::max<std::uint64_t>(peak / 4 + (peak % 4 != 0), 1024), &sum)) {
    return std::nullopt;
  }
  std::uint64_t rounded = 0;
  // The outer remainder turns a padding of 1024 into 0, so a sum that is already a multiple, such
  // as 4096, stays as it is.
  if (__builtin_add_overflow(sum, (1024 - sum % 1024) % 1024, &rounded)) return std::nullopt;
  return rounded;
}

// Writes an explicit null for a missing value, so the key stays in the record and readers can tell
// "not known" from zero.
nlohmann::ordered_json optional_number(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json to_json(const Assessment& a) {
  const Context& c = a.context;
  // The library makes an object of this list because each entry is a pair that starts with a
  // string; an entry of another shape would turn the whole list into an array.
  nlohmann::ordered_json context = {
      {"project_root", c.project_root.string()},
      {"application_name", c.application_name},
      {"ide_build", c.ide_build},
      {"ide_home", c.ide_home.string()},
      {"java_executable", c.java_executable.string()},
      {"jdk_version", c.jdk_version},
      {"generation_fingerprint", c.generation_fingerprint},
      {"scope_parameter_fingerprint", c.scope_parameter_fingerprint},
      {"request_fingerprint", c.request_fingerprint},
      {"compiler_heap_mib", c.compiler_heap_mib},
      {"configured_full_claim_mib", c.configured_full_claim_mib},
      {"gosu_test_compilation_enabled", c.gosu_test_compilation_enabled},
  };
  // Starts as null so that the record has its "heap" key even when the telemetry was dropped.
  nlohmann::ordered_json heap = nullptr;
  if (a.heap) {
    heap = {
        {"max_heap_bytes", a.heap->max_heap_bytes},
        {"sampled_peak_used_bytes", a.heap->sampled_peak_used_bytes},
        {"observed_post_gc_peak_bytes", a.heap->observed_post_gc_peak_bytes},
        {"gc_events", a.heap->gc_events},
        {"gc_millis", a.heap->gc_millis},
        {"lifetime_millis", a.heap->lifetime_millis},
        {"samples", a.heap->samples},
    };
  }
  nlohmann::ordered_json record;
  record["schema_version"] = a.schema_version;
  record["context"] = std::move(context);
  record["family_lifetime_peak_upper_bound_mib"] = optional_number(a.family_lifetime_peak_upper_bound_mib);
  record["estimated_full_workload_mib"] = optional_number(a.estimated_full_workload_mib);
  record["heap"] = std::move(heap);
  record["source_writes_owned"] =
      a.source_writes_owned ? nlohmann::ordered_json(*a.source_writes_owned) : nlohmann::ordered_json(nullptr);
  record["assessment_qualified"] = a.assessment_qualified;
  record["incremental_continuity_preserved"] = a.incremental_continuity_preserved;
  record["changes_heap_or_admission"] = a.changes_heap_or_admission;
  return record;
}

}  // namespace

// Whatever claim the caller put into `admitted` is overwritten with the one derived from its
// compiler heap. A failed claim calculation gives none, and its error text is not passed on.
std::optional<Context> Context::for_rebuild(std::string_view request_kind, Context admitted) {
  if (request_kind != "project_rebuild") return std::nullopt;
  const auto claim = build_memory_policy::calculate_standalone_jps_claim(admitted.compiler_heap_mib);
  if (!claim) return std::nullopt;
  admitted.configured_full_claim_mib = claim->predicted_peak_mebibytes;
  return admitted;
}

Assessment Assessment::make(Context context, std::optional<std::uint64_t> family_peak_mib,
                            std::optional<HeapTelemetry> heap, std::optional<bool> source_writes_owned) {
  Assessment a;
  if (family_peak_mib && *family_peak_mib != 0) a.family_lifetime_peak_upper_bound_mib = family_peak_mib;
  // Rounding up makes the limit exact to the byte: for a 2048 MiB compiler heap, 2147483648 bytes
  // pass, while one byte more counts as 2049 and drops the telemetry.
  if (heap && mebibytes_rounded_up(heap->max_heap_bytes) <= context.compiler_heap_mib) a.heap = heap;
  a.source_writes_owned = source_writes_owned;
  // Comparing the optional with true rejects both false and unknown ownership. The peak itself is
  // still reported then, only without an estimate.
  if (a.family_lifetime_peak_upper_bound_mib && source_writes_owned == true) {
    a.estimated_full_workload_mib = full_workload_estimate(*a.family_lifetime_peak_upper_bound_mib);
  }
  // Moved last, because the telemetry check above still reads the context's compiler heap.
  a.context = std::move(context);
  return a;
}

void Assessment::append_after_full_compile(HeadlessJpsBuildOutcome& outcome, bool incremental_continuity) && {
  if (outcome.kind != HeadlessJpsBuildOutcome::Kind::Completed || !outcome.request_delivered) return;
  // Both flags must be set before the record is serialised, or the report would show their
  // defaults. Continuity is reported only for a clean success, whatever the caller passed.
  assessment_qualified = estimated_full_workload_mib.has_value();
  incremental_continuity_preserved = incremental_continuity && outcome.clean_success;
  const auto text = json::dump_exact(to_json(*this), true);
  // The outcome has not been touched yet, so a record that fails to serialise leaves no
  // half-written report behind.
  if (!text) return;
  std::string report =
      "\nVelmora full-build memory assessment (all project targets forced; current compiler settings retained):\n";
  report += *text;
  if (!context.gosu_test_compilation_enabled) {
    report +=
        "\nGosu test compilation is disabled by project settings; this estimate does not cover excluded Gosu tests.\n";
  }
  report +=
      "\nMeasured workload estimate, not a minimum safe Java heap. Sampling may miss heap spikes; post-GC usage is not "
      "necessarily a full-GC live set. No heap, setting or admission limit was changed.\n";
  outcome.stdout_text += report;
}

}  // namespace velmora::headless_jps::full_build_memory
