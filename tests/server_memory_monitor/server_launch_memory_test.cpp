/*
 * Checks how a server application's VM argument text becomes heap bounds, an optional memory limit
 * and the combined inputs for the monitor. The three levels build on each other: Xms and Xmx are
 * parsed, the limit is validated against them, and the resolver puts both together with the
 * environment name. Errors are compared by their full text, which also shows which rule was
 * applied.
 */
#include "server_memory_monitor/server_launch_memory.hpp"

#include <gtest/gtest.h>

#include "ide_runtime/java_selection.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"

namespace velmora::server_memory_monitor {
namespace {

// Shared by the argument-file, VMOptionsFile and Flags cases: options kept elsewhere could change
// the heap without showing in this text.
constexpr std::string_view kIndirect = "Server memory limit cannot be combined with indirect JVM options.";
constexpr std::string_view kBelowXms =
    "Server memory limit is below the Application's Xms. Increase the limit or edit Xms in VM args.";

TEST(ApplicationHeapBounds, TranslatesXmsAndXmx) {
  // The quoted argument shows that the text is split like a command line, with the quotes removed
  // before -Xmx is read.
  const auto bounds = validated_translated_application_heap_bounds("-Xms512m -Dx=1 \"-Xmx2g\"");
  ASSERT_TRUE(bounds) << bounds.error().text();
  EXPECT_EQ(bounds->initial_heap_bytes, 512ULL << 20);
  EXPECT_EQ(bounds->max_heap_bytes, 2ULL << 30);

  const auto none = validated_translated_application_heap_bounds("-Dgw.port=8080 -XX:+UseG1GC");
  ASSERT_TRUE(none);
  // A missing option stays empty and is not reported as 0.
  EXPECT_EQ(none->initial_heap_bytes, std::nullopt);
  EXPECT_EQ(none->max_heap_bytes, std::nullopt);

  // A small server heap is fine here: the build policy's heap range is not applied.
  EXPECT_EQ(validated_translated_application_heap_bounds("-Xmx128m")->max_heap_bytes, 128ULL << 20);
  // The JVM takes the last occurrence.
  EXPECT_EQ(validated_translated_application_heap_bounds("-Xms1g -Xms2g -Xmx4g")->initial_heap_bytes, 2ULL << 30);
}

TEST(ApplicationHeapBounds, Refusals) {
  EXPECT_EQ(validated_translated_application_heap_bounds("-Xms").error().text(),
            "Application VM_PARAMETERS has an empty -Xms value");
  // A fraction is refused, not rounded; the same size has to be written in whole units, as 1536m.
  EXPECT_EQ(validated_translated_application_heap_bounds("-Xmx1.5g").error().text(),
            "Application VM_PARAMETERS has an invalid -Xmx size; expected positive integer bytes or a k/m/g/t suffix");
  // Each size is valid alone; only the pair is refused.
  EXPECT_EQ(validated_translated_application_heap_bounds("-Xms4g -Xmx2g").error().text(),
            "Application VM_PARAMETERS has -Xms greater than -Xmx");
}

TEST(ServerMemoryLimitValidation, Outcomes) {
  using Limit = std::optional<std::uint64_t>;
  // The limit cases centre on 1 GiB = 1073741824: a limit equal to Xms passes and one byte less is
  // refused. The legacy property counts MiB, so 64 means 64 << 20. A bare -Xms is tolerated
  // without a limit but becomes an error once one is set.
  const struct {
    std::string_view text;
    // Two levels of optional: an empty outer one expects an error, while Limit{} expects success
    // with no limit set.
    std::optional<Limit> limit;  // none: an error is expected
    std::string_view message;
  } cases[] = {
      {"-Xms1g", Limit{}, ""},
      // Without a limit nothing else is checked.
      {"@argfile -Xms", Limit{}, ""},
      {"-Xms1g -Dvelmora.server.maxHeapBytes=1073741824", Limit{1073741824}, ""},
      {"-Dvelmora.server.maxHeapMiB=64", Limit{64 << 20}, ""},
      {"-Xms1g -Dvelmora.server.maxHeapBytes=1073741823", std::nullopt, kBelowXms},
      {"-Dvelmora.server.maxHeapMiB=2048 @/tmp/jvm.args", std::nullopt, kIndirect},
      {"-Dvelmora.server.maxHeapMiB=2048 -XX:VMOptionsFile=/x", std::nullopt, kIndirect},
      {"-Dvelmora.server.maxHeapMiB=2048 -XX:Flags=.hotspotrc", std::nullopt, kIndirect},
      {"-Dvelmora.server.maxHeapMiB=2048 \"@/tmp/jvm args\"", std::nullopt, kIndirect},
      {"-Dvelmora.server.maxHeapMiB=2048 -Xms", std::nullopt, "Application VM_PARAMETERS has an empty -Xms value"},
      {"-Dvelmora.server.maxHeapMiB=0 -Xms1g", std::nullopt,
       "Server memory limit must be one positive integer byte or legacy MiB value (no duplicates or indirection)."},
  };
  for (const auto& c : cases) {
    const auto result = validate_server_memory_limit(c.text);
    if (c.limit) {
      ASSERT_TRUE(result) << c.text << ": " << result.error().text();
      EXPECT_EQ(*result, *c.limit) << c.text;
    } else {
      // ASSERT and not EXPECT, since reading the error of a successful result on the next line
      // would be invalid.
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error().text(), c.message) << c.text;
    }
  }
}

TEST(ServerApplicationMemoryInputs, HeapBoundsLimitAndEnvironment) {
  project::IdeaRunConfiguration application;
  application.name = "Server";
  // The limit, 8589934592 bytes or 8 GiB, is above the 4 GiB Xmx and is accepted: both are
  // reported as written, neither capped by the other.
  application.vm_parameters = "-Xmx4g -Dvelmora.server.maxHeapBytes=8589934592 -Dgw.cc.env=prod";
  const auto inputs =
      resolve_server_application_memory_inputs("/p", application, ide_runtime::IntellijJavaRuntime{}).value();
  // An absent Xms is 0 at this level, unlike the empty value that the bounds parser gives.
  EXPECT_EQ(inputs.xms_bytes, 0U);
  EXPECT_EQ(inputs.xmx_bytes, 4ULL << 30);
  EXPECT_EQ(inputs.server_memory_limit_bytes, 8ULL << 30);
  EXPECT_EQ(inputs.environment, "prod");
  // Replaces the whole argument text, so Xmx, limit and environment all disappear together.
  application.vm_parameters = "-Xms1g";
  const auto bare =
      resolve_server_application_memory_inputs("/p", application, ide_runtime::IntellijJavaRuntime{}).value();
  EXPECT_EQ(bare.xms_bytes, 1ULL << 30);
  EXPECT_FALSE(bare.xmx_bytes || bare.server_memory_limit_bytes || bare.environment);
}

}  // namespace
}  // namespace velmora::server_memory_monitor
