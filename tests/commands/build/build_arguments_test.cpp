/*
 * Checks the text rules for handing a Build to Gradle: where arguments go, which options count as
 * changing memory, how heap sizes are written and read, and which progress lines are printed. The
 * functions are called directly on specs and values built in memory, so no process is started and
 * the tests share no state. Where a message or JSON line is checked, it is compared whole, so a
 * change of wording in the tested code has to be repeated here.
 */
#include <gtest/gtest.h>

#include "commands/build/build_execution_lines.hpp"
#include "commands/build/gradle_arguments.hpp"
#include "commands/build/memory_override.hpp"

namespace velmora::commands {
namespace {

using Args = std::vector<std::string>;

process::CommandSpec spec_of(std::string program, Args args) {
  process::CommandSpec spec(std::move(program));
  spec.args = std::move(args);
  // Whatever the constructor put into the environment is dropped, so the outcome of a case depends
  // on the variables that the case adds itself.
  spec.env.clear();
  return spec;
}

TEST(GradleArguments, GlobalPositionAndPropertySetters) {
  // When a shell runs the wrapper, the first argument is the script, so a Gradle option has to go
  // after it. In front of `/p/gwb` the shell would take it for an option of its own.
  auto shell = spec_of("/bin/sh", {"/p/gwb", "clean"});
  insert_gradle_global_args(shell, {"-Pa=1"});
  EXPECT_EQ(shell.args, (Args{"/p/gwb", "-Pa=1", "clean"}));
  // With no script to step over, the option becomes the sole argument.
  auto bare = spec_of("/bin/sh", {});
  insert_gradle_global_args(bare, {"-Pa=1"});
  EXPECT_EQ(bare.args, Args{"-Pa=1"});

  // Setting a property removes its earlier assignments and puts one new one at the front. Both
  // `-Pheap=1` and `-Pheap=2` go, while `-Pheapx=9` stays because its name is longer, and
  // `-Dheap=5` stays because it is a system property.
  auto direct = spec_of("/p/gwb", {"modules:configuration:classes", "-Pheap=1", "-Pheap=2", "-Pheapx=9", "-Dheap=5"});
  set_or_append_gradle_property_arg(direct, "heap", "3");
  EXPECT_EQ(direct.args, (Args{"-Pheap=3", "modules:configuration:classes", "-Pheapx=9", "-Dheap=5"}));
  // This works on the result of the call above: `-Dheap=5` is removed from the end and `-Dheap=6`
  // lands before `-Pheap=3`, which is now the one left alone.
  set_or_append_gradle_system_property_arg(direct, "heap", "6");
  EXPECT_EQ(direct.args, (Args{"-Dheap=6", "-Pheap=3", "modules:configuration:classes", "-Pheapx=9"}));

  // The bare name counts as an assignment even without a value. Surrounding spaces and letter case
  // are ignored, but the name must match as a whole, so one letter fewer or one more is not a
  // match.
  EXPECT_TRUE(gradle_memory_property_assignment("org.gradle.jvmargs"));
  EXPECT_TRUE(gradle_memory_property_assignment(" ORG.GRADLE.JVMARGS = -Xmx1g"));
  EXPECT_FALSE(gradle_memory_property_assignment("org.gradle.jvmarg=x"));
  EXPECT_FALSE(gradle_memory_property_assignment("org.gradle.jvmargsx=x"));
}

TEST(MemoryOverrideSurface, RefusesEveryWayAroundTheAdmittedPlan) {
  const std::string env_change =
      "contains a memory-changing JVM option; app-owned Build/RAvuz memory must be controlled by the admitted project "
      "plan";
  const std::string arg_change =
      "Gradle command contains a memory-changing override; app-owned Build/RAvuz memory must be controlled by the "
      "admitted project plan";
  struct Case {
    Args args;
    std::map<std::string, std::string> env;
    std::string expected;  // empty: accepted
  };
  // Errors about a variable begin with its name exactly as given: `java_opts ` is recognised
  // despite its case and trailing space, and that space is why two spaces stand before `contains`.
  // Errors about an argument don't quote it. The quoting and `@opts` rows are refused because the
  // options can't be read to the end, not because a memory option was found.
  const Case cases[] = {
      {{"modules:configuration:classes"}, {{"GRADLE_OPTS", "-Dfile.encoding=UTF-8"}}, ""},
      {{"x"}, {{"JAVA_TOOL_OPTIONS", "-Xss4m"}}, "JAVA_TOOL_OPTIONS " + env_change},
      {{"x"}, {{"java_opts ", "-Dorg.gradle.jvmargs=-Xmx1g"}}, "java_opts  " + env_change},
      {{"x"},
       {{"JAVA_OPTS", "-Da='b'"}},
       "JAVA_OPTS contains unsupported single-quote syntax; app-owned Build/RAvuz "
       "memory cannot prove that the final JVM options contain no hidden "
       "memory-changing override"},
      {{"x"},
       {{"JDK_JAVA_OPTIONS", "-Da=\"b"}},
       "cannot validate JDK_JAVA_OPTIONS before app-owned Build memory admission: unsupported IntelliJ argument string "
       "with unmatched double quote: -Da=\"b"},
      {{"x"},
       {{"_JAVA_OPTIONS", "@opts"}},
       "_JAVA_OPTIONS loads indirect JVM options; app-owned Build/RAvuz memory cannot admit an unread final memory "
       "configuration"},
      {{"-Dorg.gradle.jvmargs=-Xmx2g"}, {}, arg_change},
      {{"--system-prop=ORG.GRADLE.JVMARGS=x"}, {}, arg_change},
      {{"--project-prop=org.gradle.jvmargs=x"}, {}, arg_change},
      {{"-XX:MaxMetaspaceSize=1g"}, {}, arg_change},
      {{"-D", "org.gradle.jvmargs=x"},
       {},
       "Gradle command contains a memory-changing property override; app-owned Build/RAvuz memory must be controlled "
       "by the admitted project plan"},
      {{"-XX:Flags=.hotspotrc"},
       {},
       "Gradle command loads indirect options; app-owned Build/RAvuz memory cannot admit an unread final memory "
       "configuration"},
  };
  for (const Case& c : cases) {
    auto spec = spec_of("/p/gwb", c.args);
    for (const auto& [k, v] : c.env) spec.env[k] = v;
    const auto result = validate_supervised_gradle_memory_override_surface(spec);
    if (c.expected.empty()) {
      EXPECT_TRUE(result) << result.error().text();
    } else {
      ASSERT_FALSE(result) << c.expected;
      EXPECT_EQ(result.error().text(), c.expected);
    }
  }
  auto uncleared = spec_of("/p/gwb", {});
  // Variables inherited from the parent would reach Gradle without having been checked, so this is
  // refused even with no arguments and no variables set.
  uncleared.clear_env = false;
  EXPECT_EQ(validate_supervised_gradle_memory_override_surface(uncleared).error().text(),
            "app-owned Build memory admission requires a cleared and explicitly reconstructed child environment");
}

TEST(GradleHeapSizes, FormatAndParse) {
  // A size in whole GiB is written in `g`: 4096 MiB gives `4g`. 3000 is not a multiple of 1024, so
  // it stays in `m`, and a single byte is rounded up to `1m` because zero would be no heap.
  EXPECT_EQ(*format_gradle_heap_size(4096ull << 20), "4g");
  EXPECT_EQ(*format_gradle_heap_size(3000ull << 20), "3000m");
  EXPECT_EQ(*format_gradle_heap_size(1), "1m");
  EXPECT_EQ(format_gradle_heap_size(0).error().text(), "JVM heap size must be greater than zero");
  // Surrounding blanks, an `-Xmx` prefix, a plus sign and a capital unit are accepted, so this
  // reads as 4 times 2^30 bytes.
  EXPECT_EQ(*parse_gradle_heap_size_bytes(" -Xmx+4G "), 4ull << 30);
  EXPECT_EQ(*parse_gradle_heap_size_bytes("512k"), 512ull << 10);
  // Refused in turn: zero, no unit, an unknown unit, a negative number, no digits, and a number
  // too large for 64 bits.
  for (const char* bad : {"0m", "4", "4t", "-4m", "m", "99999999999999999999g"}) {
    EXPECT_FALSE(parse_gradle_heap_size_bytes(bad)) << bad;
  }
}

TEST(BuildExecutionLines, ByteExactLinesAndTerminalPhases) {
  using Phase = AppOwnedBuildExecutionPhase;
  EXPECT_EQ(*app_owned_build_execution_line_with_reason(std::nullopt, Phase::Started, std::nullopt),
            R"(VELMORA_BUILD_EXECUTION_JSON:{"schema_version":"velmora_build_execution.v1","phase":"started"})");
  // In the raw string `\n` is a backslash and a letter, so the line break of the correlation id
  // must come out escaped. A real one would split the record over two lines.
  EXPECT_EQ(*app_owned_build_execution_line_with_reason(std::string("a\nb\""), Phase::NotRequired,
                                                        SkippedBuildReason::LowMemory),
            R"(VELMORA_BUILD_EXECUTION_JSON:{"schema_version":"velmora_build_execution.v1","phase":"not_required",)"
            R"("correlation_id":"a\nb\"","reason":"low_memory"})");
  EXPECT_EQ(app_owned_build_execution_line_with_reason(std::nullopt, Phase::Completed, SkippedBuildReason::LowMemory)
                .error()
                .text(),
            "a skipped-Build reason requires the not_required phase");
  const VelmoraError cancelled = VelmoraError::BuildCancelled{"x"};
  const VelmoraError unproved = VelmoraError::BuildCancellationFailed{"x"};
  const VelmoraError other = VelmoraError::message("x");
  // A null pointer means that the Build ended without an error. Otherwise the kind of error
  // chooses the phase and not its text, which is `x` in the three cases here.
  EXPECT_EQ(terminal_phase_of(nullptr), Phase::Completed);
  EXPECT_EQ(terminal_phase_of(&cancelled), Phase::Stopped);
  EXPECT_EQ(terminal_phase_of(&unproved), Phase::CancellationFailed);
  EXPECT_EQ(terminal_phase_of(&other), Phase::Failed);
}

}  // namespace
}  // namespace velmora::commands
