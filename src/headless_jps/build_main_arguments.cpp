/*
 * Reads a JDK's version by parsing the bounded "release" file in its home, taking JAVA_VERSION and
 * stripping its quotes.
 */
#include "headless_jps/build_main_arguments.hpp"

#include "headless_jps/metadata_properties.hpp"
#include "headless_jps/private_files.hpp"
#include "headless_jps/stable_fingerprint.hpp"

namespace velmora::headless_jps::build_main_arguments {

Result<std::string> read_jdk_version(const std::filesystem::path& jdk_home) {
  const std::filesystem::path release_path = jdk_home / "release";
  const std::string text = TRY(read_bounded_regular_utf8(release_path, "JDK release"));
  const auto release = TRY(metadata_properties::parse_jdk_release(text, release_path));
  const auto found = release.find("JAVA_VERSION");
  if (found == release.end()) return VelmoraError::message("JPS metadata is missing `JAVA_VERSION`");
  // A view into the parsed map, so trimming copies nothing; the string is made only on return. The
  // value "17.0.9" in quotes becomes 17.0.9.
  std::string_view version = found->second;
  while (!version.empty() && version.front() == '"') version.remove_prefix(1);
  while (!version.empty() && version.back() == '"') version.remove_suffix(1);
  // Checked after the quotes are gone, so a value made of quotes alone counts as empty and is
  // refused.
  if (version.empty() || version.size() > 64 || metadata_properties::contains_control(version)) {
    return VelmoraError::message("IDE fallback JDK version is invalid");
  }
  return std::string(version);
}

}  // namespace velmora::headless_jps::build_main_arguments
