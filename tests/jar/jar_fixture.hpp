#pragma once
// The fixture PolicyCenter runtime that the jar.fixture_jars step compiles (javac --release 8
// and 17) and the JDK tools the tests use as independent oracles.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace velmora::jar::testing {

inline const std::filesystem::path kFixtureRoot = VELMORA_JAR_FIXTURE_DIR;
inline constexpr const char* kFixtureVersion = "10.2.3";

inline std::filesystem::path release_dir(int release) { return kFixtureRoot / ("release-" + std::to_string(release)); }
inline std::filesystem::path fixture_class(int release, const std::string& internal_name) {
  return release_dir(release) / "classes" / (internal_name + ".class");
}
inline std::string read_fixture_class(int release, const std::string& internal_name) {
  return velmora::testing::read_file(fixture_class(release, internal_name));
}
inline std::filesystem::path fixture_jar(int release) {
  return release_dir(release) / "repository/com/zedorizid/pc/pc" / kFixtureVersion /
         (std::string("pc-") + kFixtureVersion + ".jar");
}
// The runtime that supports both Fast Server Mode paths itself; it has no companion beside it.
inline std::string read_native_fixture_class(int release, const std::string& internal_name) {
  return velmora::testing::read_file(release_dir(release) / "native/classes" / (internal_name + ".class"));
}
inline std::filesystem::path native_fixture_jar(int release) {
  return release_dir(release) / "native/repository/com/zedorizid/pc/pc" / kFixtureVersion /
         (std::string("pc-") + kFixtureVersion + ".jar");
}
inline std::filesystem::path fixture_companion(int release) {
  return release_dir(release) / "repository/com/zedorizid/pc/pc-typeloader" / kFixtureVersion /
         (std::string("pc-typeloader-") + kFixtureVersion + ".jar");
}

struct ToolRun {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs a shell command line of the test's own making (no outside input) and captures its output.
inline ToolRun run_tool(const std::string& command) {
  ToolRun run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// One entry of a hand-made archive.
inline velmora::testing::ZipEntrySpec zip_entry(std::string name, std::string data, bool deflate = false,
                                                std::optional<std::uint32_t> unix_mode = std::nullopt) {
  velmora::testing::ZipEntrySpec entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  entry.deflate = deflate;
  entry.unix_mode = unix_mode;
  return entry;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace velmora::jar::testing
