#pragma once
// The two embeddable records as JSON values, for records of other modules that hold them
// (the discovery entry, the portable install status).

#include <array>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "ide_runtime/records.hpp"
#include "json/value.hpp"

namespace velmora::ide_runtime {

// RuntimeCandidateKind as written, in declaration order.
inline constexpr std::array<std::string_view, 2> kRuntimeCandidateKindSpellings = {"jdk", "jbr"};

nlohmann::ordered_json to_json(const IdeInstallation& ide);
nlohmann::ordered_json to_json(const RuntimeCandidate& runtime);

Result<IdeInstallation> read_ide_installation(const json::Value& value);
Result<RuntimeCandidate> read_runtime_candidate(const json::Value& value);

}  // namespace velmora::ide_runtime
