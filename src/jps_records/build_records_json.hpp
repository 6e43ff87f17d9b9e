#pragma once
// The JSON values of the build records, for the messages and files that embed them. Brings in
// the JSON library: include from .cpp files only.

#include "jps_records/build_records.hpp"
#include "json/fields.hpp"

namespace velmora::headless_jps {

// Nothing when a path is not UTF-8.
std::optional<json::OrderedJson> build_request_to_json(const HeadlessJpsBuildRequest& request);
json::OrderedJson build_outcome_to_json(const HeadlessJpsBuildOutcome& outcome);
json::OrderedJson write_state_to_json(JpsRequestWriteState state);

}  // namespace velmora::headless_jps
