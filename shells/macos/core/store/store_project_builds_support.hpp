#pragma once
// What a project Build's run and its queries share: the keys the store files a project's Build,
// Clean and Full clean under, trimmed names and the wall clock in Unix milliseconds.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/app_store.hpp"
#include "text/text.hpp"

namespace velmora::mac::store_project_builds {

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

}  // namespace velmora::mac::store_project_builds
