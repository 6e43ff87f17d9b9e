#pragma once
// The identity digests of compiler generations and build requests. A generation's digest covers
// every input that can change what the builder compiles or how the broker talks to it: the
// launch's identity fields, the capability, the embedded controller, reader recipe and capture
// library, the project's state paths, the module roots, the model and the binaries. A request's
// digest covers its scope parameter fingerprint and every parameter as it stands, so each
// request has its own.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "jps_capability/generation_archive_observation.hpp"
#include "jps_launch/validated_launch.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"

namespace velmora::headless_jps {

// 64 lowercase hexadecimal digits; the observation is consumed.
Result<std::string> generation_fingerprint(const ValidatedBuildMainLaunch& launch,
                                           const std::optional<project::IdeaRunConfiguration>& application,
                                           generation_archive_observation::GenerationArchiveObservation observation);

// 64 lowercase hexadecimal digits.
std::string build_request_fingerprint(std::string_view scope_parameter_fingerprint,
                                      const std::map<std::string, std::string>& parameters);

}  // namespace velmora::headless_jps
