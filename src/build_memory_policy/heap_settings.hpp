#pragma once
// The three heap inputs of a build-memory plan, read from the texts of a bound configuration
// epoch: the Gradle daemon JVM arguments and their maximum heap (`org.gradle.jvmargs` in
// `gradle.properties`, or the Gradle default), the IDE's build-process heap
// (`BUILD_PROCESS_HEAP_SIZE` of the `CompilerConfiguration` component in `.idea/compiler.xml`)
// and the Zedorizid build-process heap (`custDistStudioBuildProcessHeapSize`). No other
// source (user-level Gradle properties, environment, command line) takes part. Pure functions
// of a text and its display path; the first failure ends each one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::build_memory_policy {

// What Gradle runs its daemon with when the project sets no JVM arguments.
inline constexpr std::string_view kGradleDefaultJvmArguments =
    "-Xmx512m -Xms256m -XX:MaxMetaspaceSize=384m -XX:+HeapDumpOnOutOfMemoryError";
inline constexpr std::uint64_t kGradleDefaultHeapMebibytes = 512;

struct GradleJvmMemoryConfiguration {
  std::string jvm_arguments;  // what a supervised Gradle build is given
  std::uint64_t max_heap_mebibytes = 0;
  bool operator==(const GradleJvmMemoryConfiguration&) const = default;
};

// `org.gradle.jvmargs` of the `gradle.properties` text, or the Gradle default when it is not
// set. The value is kept as written, with "-Xmx512m" appended when it has no -Xmx. Refuses a
// repeated property, options loaded from elsewhere, a repeated -Xmx or -Xms, memory-sizing
// options other than one -Xmx and one -Xms, an -Xms above the effective -Xmx, and a NUL.
Result<GradleJvmMemoryConfiguration> parse_gradle_jvm_memory_configuration(std::string_view text,
                                                                           const std::filesystem::path& path);

// The build-process heap in MiB that `.idea/compiler.xml` sets; it has no default.
Result<std::uint64_t> parse_compiler_heap_mebibytes(std::string_view text, const std::filesystem::path& path);

// `custDistStudioBuildProcessHeapSize` in MiB, nothing when it is not set. An unusable first
// value is reported before a later duplicate.
Result<std::optional<std::uint64_t>> parse_zedorizid_build_process_heap_mebibytes(std::string_view text,
                                                                                  const std::filesystem::path& path);

}  // namespace velmora::build_memory_policy
