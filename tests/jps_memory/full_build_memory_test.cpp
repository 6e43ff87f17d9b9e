/*
 * Checks the memory assessment that is appended to the output of a full rebuild. A Context is
 * admitted first, an Assessment combines it with a measured peak, heap telemetry and source
 * ownership, and the result is written into a build outcome. The tests follow that order, from
 * refused contexts through the estimate arithmetic to the exact report text. Values that are
 * missing or implausible must come out as empty or null, and an outcome that does not qualify must
 * stay unchanged.
 */
#include "jps_memory/full_build_memory.hpp"

#include <gtest/gtest.h>

namespace velmora::headless_jps::full_build_memory {
namespace {

// The three fingerprints use different letters, so a report that swapped two of them would fail
// the text comparison.
Context admitted(std::uint64_t heap = 2048) {
  return {.project_root = "/work/p",
          .application_name = "Server",
          .ide_build = "IC-241.1",
          .ide_home = "/ide",
          .java_executable = "/ide/jbr/bin/java",
          .jdk_version = "17.0.9",
          .generation_fingerprint = std::string(64, 'a'),
          .scope_parameter_fingerprint = std::string(64, 'b'),
          .request_fingerprint = std::string(64, 'c'),
          .compiler_heap_mib = heap,
          .configured_full_claim_mib = 1,  // recomputed
          .gosu_test_compilation_enabled = true};
}

// An outcome that qualifies for the report; tests spoil one field at a time. The existing output
// text shows whether the report is appended or replaces it.
HeadlessJpsBuildOutcome delivered_completed(bool clean = true) {
  HeadlessJpsBuildOutcome outcome;
  outcome.kind = HeadlessJpsBuildOutcome::Kind::Completed;
  outcome.request_delivered = true;
  outcome.clean_success = clean;
  outcome.stdout_text = "BUILD OK";
  return outcome;
}

TEST(FullBuildMemory, ContextOnlyForARebuildWithAClaimableHeap) {
  const auto context = Context::for_rebuild("project_rebuild", admitted());
  ASSERT_TRUE(context);
  // The placeholder 1 is replaced by 2048 + 1280 = 3328, the same claim the build-memory plan
  // reaches for this heap.
  EXPECT_EQ(context->configured_full_claim_mib, 3328u);
  EXPECT_EQ(context->application_name, "Server");
  EXPECT_FALSE(Context::for_rebuild("project_make", admitted()));
  // Heaps outside the claimable range give no context: 255 MiB is too small, and 131073 MiB is one
  // above 128 GiB.
  EXPECT_FALSE(Context::for_rebuild("project_rebuild", admitted(255)));
  EXPECT_FALSE(Context::for_rebuild("project_rebuild", admitted(131073)));
}

TEST(FullBuildMemory, Estimate) {
  const Context context = *Context::for_rebuild("project_rebuild", admitted());
  // The estimate adds the larger of a quarter of the peak and 1024 MiB, then rounds up to a
  // multiple of 1024. For 6000 that is 7500, rounded to 8192; for 2000 it is 3024, rounded to
  // 3072; for 1024 it is 2048, which is already a multiple.
  const auto estimate = [&](std::optional<std::uint64_t> peak, std::optional<bool> owned) {
    return Assessment::make(context, peak, std::nullopt, owned).estimated_full_workload_mib;
  };
  EXPECT_EQ(estimate(6000, true), std::optional<std::uint64_t>{8192});  // 6000 + 1500
  EXPECT_EQ(estimate(2000, true), std::optional<std::uint64_t>{3072});  // 2000 + 1024
  EXPECT_EQ(estimate(1024, true), std::optional<std::uint64_t>{2048});
  // A peak is used only when the source writes are known to be owned; false and unknown both give
  // no estimate.
  EXPECT_FALSE(estimate(6000, false));
  EXPECT_FALSE(estimate(6000, std::nullopt));
  EXPECT_FALSE(estimate(0, true));
  EXPECT_FALSE(estimate(std::nullopt, true));
  EXPECT_FALSE(estimate(~std::uint64_t{0} - 1000, true));   // the sum overflows
  // Four fifths of the maximum plus its quarter is exactly 2^64 - 1, because that number is
  // divisible by 5. The sum still fits, so this case reaches the rounding step, unlike the one
  // before.
  EXPECT_FALSE(estimate(~std::uint64_t{0} / 5 * 4, true));  // the rounding overflows
  // A peak of zero counts as not measured and is stored as empty, not as 0.
  EXPECT_FALSE(Assessment::make(context, 0, std::nullopt, true).family_lifetime_peak_upper_bound_mib);
}

TEST(FullBuildMemory, TelemetryAboveTheCompilerHeapIsDropped) {
  // The maximum heap is 2048 MiB plus one byte. It exceeds a compiler heap of 2048 MiB and is
  // dropped, but fits within 2049 MiB and is kept.
  const HeapTelemetry telemetry{2147483649, 1000, 0, 0, 0, 1, 1};
  EXPECT_FALSE(Assessment::make(*Context::for_rebuild("project_rebuild", admitted(2048)), 100, telemetry, true).heap);
  EXPECT_EQ(Assessment::make(*Context::for_rebuild("project_rebuild", admitted(2049)), 100, telemetry, true).heap,
            telemetry);
}

TEST(FullBuildMemory, ReportAfterADeliveredCompletedRebuild) {
  Context context = *Context::for_rebuild("project_rebuild", admitted());
  auto outcome = delivered_completed();
  // The telemetry's maximum heap is exactly 2048 MiB, equal to the compiler heap, so it is kept in
  // the report.
  Assessment::make(context, 6000, HeapTelemetry{2147483648, 1000, 500, 3, 40, 9000, 12}, true)
      .append_after_full_compile(outcome, true);
  // Comparing the whole text pins key order, indentation and the closing note, so a change to the
  // record's layout has to be made here as well.
  EXPECT_EQ(outcome.stdout_text, R"(BUILD OK
Velmora full-build memory assessment (all project targets forced; current compiler settings retained):
{
  "schema_version": "full_build_memory_assessment.v2",
  "context": {
    "project_root": "/work/p",
    "application_name": "Server",
    "ide_build": "IC-241.1",
    "ide_home": "/ide",
    "java_executable": "/ide/jbr/bin/java",
    "jdk_version": "17.0.9",
    "generation_fingerprint": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "scope_parameter_fingerprint": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
    "request_fingerprint": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
    "compiler_heap_mib": 2048,
    "configured_full_claim_mib": 3328,
    "gosu_test_compilation_enabled": true
  },
  "family_lifetime_peak_upper_bound_mib": 6000,
  "estimated_full_workload_mib": 8192,
  "heap": {
    "max_heap_bytes": 2147483648,
    "sampled_peak_used_bytes": 1000,
    "observed_post_gc_peak_bytes": 500,
    "gc_events": 3,
    "gc_millis": 40,
    "lifetime_millis": 9000,
    "samples": 12
  },
  "source_writes_owned": true,
  "assessment_qualified": true,
  "incremental_continuity_preserved": true,
  "changes_heap_or_admission": false
}
Measured workload estimate, not a minimum safe Java heap. Sampling may miss heap spikes; post-GC usage is not necessarily a full-GC live set. No heap, setting or admission limit was changed.
)");

  // Unqualified, with Gosu tests excluded and a compile that was not clean.
  context.gosu_test_compilation_enabled = false;
  auto unclean = delivered_completed(false);
  // Continuity is passed as true, but the record still says false because the compile was not
  // clean. Unknown measurements are written as null instead of being left out.
  Assessment::make(context, std::nullopt, std::nullopt, std::nullopt).append_after_full_compile(unclean, true);
  EXPECT_NE(unclean.stdout_text.find("  \"family_lifetime_peak_upper_bound_mib\": null,\n"
                                     "  \"estimated_full_workload_mib\": null,\n"
                                     "  \"heap\": null,\n"
                                     "  \"source_writes_owned\": null,\n"
                                     "  \"assessment_qualified\": false,\n"
                                     "  \"incremental_continuity_preserved\": false,\n"),
            std::string::npos)
      << unclean.stdout_text;
  // The Gosu note stands between the record and the closing disclaimer, and appears because the
  // context above has test compilation disabled.
  EXPECT_TRUE(unclean.stdout_text.ends_with(
      "}\nGosu test compilation is disabled by project settings; this estimate does not cover excluded Gosu tests.\n"
      "\nMeasured workload estimate, not a minimum safe Java heap. Sampling may miss heap spikes; post-GC usage is not "
      "necessarily a full-GC live set. No heap, setting or admission limit was changed.\n"));

  // A clean compile whose continuity the broker could not keep.
  auto broken = delivered_completed();
  Assessment::make(context, 2000, std::nullopt, false).append_after_full_compile(broken, false);
  EXPECT_NE(broken.stdout_text.find("\"incremental_continuity_preserved\": false"), std::string::npos);
  // Ownership known to be false is written as false, distinct from the null for unknown ownership
  // above.
  EXPECT_NE(broken.stdout_text.find("\"source_writes_owned\": false"), std::string::npos);
}

TEST(FullBuildMemory, NoReportForOtherOutcomesOrAnUnwritableRecord) {
  const Context context = *Context::for_rebuild("project_rebuild", admitted());
  auto undelivered = delivered_completed();
  undelivered.request_delivered = false;
  auto failed = delivered_completed();
  failed.kind = HeadlessJpsBuildOutcome::Kind::Failed;
  auto cancelled = delivered_completed();
  cancelled.kind = HeadlessJpsBuildOutcome::Kind::Cancelled;
  // Each outcome differs from a qualifying one in a single field. The whole object is compared
  // with its copy, so a change outside the output text would be noticed too.
  for (HeadlessJpsBuildOutcome* outcome : {&undelivered, &failed, &cancelled}) {
    const auto before = *outcome;
    Assessment::make(context, 6000, std::nullopt, true).append_after_full_compile(*outcome, true);
    EXPECT_EQ(*outcome, before);
  }
  Context not_utf8 = context;
  // The byte 0xff never occurs in valid UTF-8, so the record cannot be written as JSON. The report
  // is then left out entirely and the build output stays as it was.
  not_utf8.project_root = "/work/\xff";
  auto outcome = delivered_completed();
  Assessment::make(not_utf8, 6000, std::nullopt, true).append_after_full_compile(outcome, true);
  EXPECT_EQ(outcome.stdout_text, "BUILD OK");
}

}  // namespace
}  // namespace velmora::headless_jps::full_build_memory
