#pragma once
// The engine's model of one decoded IntelliJ run configuration. Every text is an owned copy:
// a record keeps nothing of the document or the file it came from. Maps are ordered by key
// bytes and hold one value per key. The decoding beside it produces these records and the
// project module above works on them, so the model sits here, in namespace project.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::project {

using TextMap = std::map<std::string, std::string>;

// One element below a configuration (or below a before-launch task), converted recursively:
// its local name, attributes, trimmed text (absent when empty) and child elements in order.
struct IdeaRunConfigurationChild {
  std::string name;
  TextMap attributes;
  std::optional<std::string> text;
  std::vector<IdeaRunConfigurationChild> children;
  bool operator==(const IdeaRunConfigurationChild&) const = default;
};
using IdeaBeforeLaunchChild = IdeaRunConfigurationChild;

// A "RunnerSettings" child with a "RunnerId": option name -> value ("" when it has none).
struct IdeaRunnerSettings {
  std::string runner_id;
  TextMap options;
  bool operator==(const IdeaRunnerSettings&) const = default;
};

// An "option" with a "name" directly below a "method" child of the configuration.
struct IdeaBeforeLaunchTask {
  std::string name;
  bool enabled = true;
  TextMap attributes;
  TextMap env;
  std::vector<IdeaBeforeLaunchChild> children;
  bool operator==(const IdeaBeforeLaunchTask&) const = default;
};

struct IdeaRunConfiguration {
  std::filesystem::path source_path;
  std::string name;
  std::optional<std::string> configuration_type;
  std::optional<std::string> factory_name;
  TextMap attributes;
  // Last "option" of each name wins here; the dedicated fields below take the first.
  std::map<std::string, std::optional<std::string>> options;
  std::optional<std::string> vm_parameters;
  std::optional<std::string> main_class_name;
  std::optional<std::string> program_parameters;
  std::optional<std::string> working_directory;
  std::optional<std::string> module_name;
  bool alternative_jre_path_enabled = false;
  std::optional<std::string> alternative_jre_path;
  bool allow_running_in_parallel = false;
  bool pass_parent_envs = true;
  TextMap env;
  std::vector<IdeaBeforeLaunchTask> before_launch;
  std::vector<IdeaRunnerSettings> runner_settings;
  std::optional<std::string> configuration_wrapper_runner_id;
  std::vector<IdeaRunConfigurationChild> children;

  // Whether this is an IntelliJ Application: its type, else its factory name, is
  // "Application" ignoring ASCII case; with neither, whether it has a main class.
  bool is_application_configuration() const;

  // Console capture, defined with the rest of it in project/ide_console_capture.cpp. The non-empty `path` of every
  // direct `output_file` child and every value of `property_key` in the VM parameters (strict read; none when
  // unusable), sorted by bytes without repeats.
  std::vector<std::string> ide_console_capture_references(std::string_view property_key) const;
  // The capture path when there is exactly one saved `output_file` child (is_save "true"
  // ignoring ASCII case, no children, no text, a non-empty path) and exactly one property value
  // equal to its path; else none.
  std::optional<std::string> consistent_ide_console_capture_path(std::string_view property_key) const;

  bool operator==(const IdeaRunConfiguration&) const = default;
};

}  // namespace velmora::project
