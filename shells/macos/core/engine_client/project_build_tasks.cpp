/*
 * Maps build tasks and cancel observer statuses to and from their text forms.
 */
#include "engine_client/project_build_tasks.hpp"

namespace velmora::mac {

std::string_view rawValue(IDEProjectBuildTask task) {
  switch (task) {
    case IDEProjectBuildTask::clean:
      return "clean";
    case IDEProjectBuildTask::fullClean:
      return "full-clean";
    case IDEProjectBuildTask::build:
      // Build shares the final return, which also gives the function a result for a value outside
      // the enum.
      break;
  }
  return "build";
}

std::optional<IDEProjectBuildTask> projectBuildTaskFromRawValue(std::string_view text) {
  // Reusing rawValue keeps both directions in step. Matching is exact: "full-clean" is found,
  // "Clean" gives none.
  for (auto task : {IDEProjectBuildTask::clean, IDEProjectBuildTask::fullClean, IDEProjectBuildTask::build}) {
    if (rawValue(task) == text) return task;
  }
  return std::nullopt;
}

std::string_view rawValue(IDEBuildCancelObserverStatus status) {
  for (const auto& [text, s] : kIDEBuildCancelObserverStatuses) {
    if (s == status) return text;
  }
  return {};
}

Decoded<IDEBuildCancelObserverStatus> decodeIDEBuildCancelObserverStatus(const json::Value& value) {
  return decoding::closedEnum(value, kIDEBuildCancelObserverStatuses);
}

}  // namespace velmora::mac
