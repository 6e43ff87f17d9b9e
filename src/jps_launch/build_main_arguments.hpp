#pragma once
// The builder's command line as the engine accepts it: parsed again element by element and
// accepted only in its exact tested shape (one real JDK, the IDE's JPS Launcher, the one BuildMain
// entry point on loopback, a closed manifest of JVM options whose values are the project's own
// paths, the planned heap and a builder classpath of tested archives), then normalised into the
// core of a validated launch. Also the Java version a JDK home declares in its "release" file.
// Reads only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "jps_launch/validated_launch.hpp"

namespace velmora::headless_jps {

// The one "-Xmx" option in MiB, 256 to 131072.
Result<std::uint64_t> parse_build_main_max_heap_mebibytes(const std::vector<std::string>& jvm_options);
// The value of the one non-empty "-D{name}=" option, free of NUL and line breaks.
Result<std::string> unique_property(const std::vector<std::string>& jvm_options, std::string_view name);
Status require_property(const std::vector<std::string>& jvm_options, std::string_view name,
                        const std::optional<std::string_view>& expected);

namespace build_main_arguments {

inline constexpr std::size_t MAX_BUILDER_CLASSPATH_ENTRIES = 256;
inline constexpr std::size_t MAX_PROPERTY_VALUE_BYTES = 65'535;

// The core fields of the launch: its paths, normalised builder arguments, classpath and heap.
Result<ValidatedBuildMainLaunch> validate(std::filesystem::path project_root, const std::vector<std::string>& arguments,
                                          const std::optional<std::string>& explicit_ide_path,
                                          std::uint64_t expected_heap_mebibytes);
// The JVM options against the closed manifest of flags, properties and their values.
Status validate_vm(const std::vector<std::string>& jvm_options, const std::filesystem::path& project_root,
                   const std::filesystem::path& ide_home);
Status validate_path_property(const std::vector<std::string>& jvm_options, std::string_view name,
                              const std::filesystem::path& expected_directory);
Result<std::vector<std::filesystem::path>> resolve_bounded_builder_classpath(std::string_view classpath);
Result<std::filesystem::path> explicit_contents(const std::string& explicit_ide_path);

// JAVA_VERSION without its surrounding quotes: 1 to 64 bytes, no control characters.
Result<std::string> read_jdk_version(const std::filesystem::path& jdk_home);

}  // namespace build_main_arguments
}  // namespace velmora::headless_jps
