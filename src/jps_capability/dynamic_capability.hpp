#pragma once
// The JPS capability probe's report: the line protocol that the embedded probe program writes on
// its standard output, bound to one run by its nonce, and its parser. The program reports what it
// finds in the IDE installation and does not judge it; the paths and options are checked later.

#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::headless_jps::dynamic_capability {

inline constexpr std::string_view PROBE_CLASS_NAME = "VelmoraJpsCapabilityProbe";
inline constexpr std::string_view PROBE_SOURCE_FILE_NAME = "VelmoraJpsCapabilityProbe.java";

// The embedded probe program's UTF-8 source, byte for byte.
std::string_view probe_source();

struct ProbeOutput {
  std::vector<std::string> core_entries;      // at least one
  std::vector<std::string> reflection_opens;  // possibly empty
  std::vector<std::string> gosu_provider_classpath;
  std::vector<std::string> studio_provider_classpath;
  std::string gosu_provider_jar;
  std::string studio_provider_jar;
};

// The complete report of one run, or the first protocol violation's text.
Result<ProbeOutput> parse_probe_output(std::string_view stdout_bytes, std::string_view nonce);

}  // namespace velmora::headless_jps::dynamic_capability
