#pragma once
// What the Builds' sources share: the keys a project's Build, Clean and Full clean are filed
// under, trimmed names, the wall clock in Unix milliseconds and a value looked up in a map.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine_client/project_build_tasks.hpp"
#include "text/text.hpp"

namespace velmora::mac::project_builds {

inline std::string trimmedText(std::string_view text) { return std::string(velmora::text::trim(text)); }

// The task's key: the project's key, a NUL, the task's raw value.
inline std::string taskKeyOf(const std::string& ideKey, IDEProjectBuildTask task) {
  std::string key = ideKey;
  key.push_back('\0');
  key += rawValue(task);
  return key;
}

inline std::string buildTaskKey(const std::string& projectKey) {
  return taskKeyOf(projectKey, IDEProjectBuildTask::build);
}

inline std::int64_t nowUnixMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class Map>
std::optional<typename Map::mapped_type> valueIn(const Map& map, const std::string& key) {
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

}  // namespace velmora::mac::project_builds
