#pragma once
// The JSON form of a build memory profile key inside the learning stores: an object with
// `project_root`, `application_name`, `ide_regime` and `runtime_regime`, written in that order;
// all four required, other members skipped. It brings in the JSON library: include it from a
// store's .cpp file only.

#include "build_memory_tuning/profile_key.hpp"
#include "json/fields.hpp"

namespace velmora::build_memory_tuning {

inline constexpr auto kBuildMemoryProfileKeyFields = json::record<BuildMemoryProfileKey>(
    "struct BuildMemoryProfileKey", json::required("project_root", &BuildMemoryProfileKey::project_root),
    json::required("application_name", &BuildMemoryProfileKey::application_name),
    json::required("ide_regime", &BuildMemoryProfileKey::ide_regime),
    json::required("runtime_regime", &BuildMemoryProfileKey::runtime_regime));

}  // namespace velmora::build_memory_tuning
