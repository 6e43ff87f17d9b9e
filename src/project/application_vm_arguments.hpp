#pragma once
// The whole VM-arguments text of an Application as the app's editor sees it: the revision
// (plain SHA-256 of the entire run-configuration file, lowercase hex), the report record
// "application_vm_arguments.v1", and the checks a new text must pass before it is saved.
// The bind, inspect and save operations are members of `ZedorizidProject`.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"

namespace velmora::project {

// Properties the engine manages per launch; a whole-text edit may move them but not change
// their values, their count or their order among themselves.
inline constexpr std::array<std::string_view, 10> RESERVED_APPLICATION_VM_PROPERTIES = {
    "gw.port",
    "STOP.PORT",
    "velmora.launch.id",
    "velmora.launch.output.file",
    "velmora.launch.direct",
    "velmora.ide.console.output.file",
    "pellbrook.launch.id",
    "pellbrook.launch.output.file",
    "pellbrook.launch.direct",
    "pellbrook.ide.console.output.file",
};

// Saved VM arguments are at most this many bytes.
inline constexpr std::size_t kApplicationVmArgumentsByteLimit = 131072;

struct ApplicationVmArgumentsSnapshot {
  std::string schema_version = "application_vm_arguments.v1";
  std::string application_name;
  std::string vm_arguments;
  std::string revision;
  std::optional<std::int64_t> server_max_heap_mib;
  std::optional<std::int64_t> server_max_heap_bytes;
  std::optional<std::string> server_memory_limit_error;
};
// Keys in the record's order; absent optional keys are omitted.
void to_json(nlohmann::ordered_json& out, const ApplicationVmArgumentsSnapshot& snapshot);

// The Application as read for an edit.
struct BoundApplicationVmArguments {
  std::filesystem::path xml_path;  // canonical path of the configuration's source file
  std::string xml_text;            // the whole file as read
  std::string vm_arguments;        // VM_PARAMETERS of the element, or ""
  std::string revision;
  std::size_t configuration_begin = 0;  // source range of the element within xml_text
  std::size_t configuration_end = 0;
};

// Plain SHA-256 of the bytes, 64 lowercase hexadecimal characters.
std::string application_vm_arguments_revision(std::string_view file_bytes);

// Trimmed and ASCII-lower-cased; must then be 64 characters of [0-9a-f]. Fails with
// "Application VM arguments revision must be a 64-character SHA-256 value".
Result<std::string> normalize_application_vm_arguments_revision(std::string_view revision);

// The report of name, arguments and revision, with the heap limit read from the arguments.
ApplicationVmArgumentsSnapshot application_vm_arguments_snapshot(std::string_view application_name,
                                                                 std::string_view vm_arguments,
                                                                 std::string_view revision);

// The checks a changed text passes before it is written, given the bound arguments: size,
// XML 1.0 characters, quote balance and the reserved properties. Fails with their messages.
Status validate_application_vm_arguments_edit(std::string_view bound_arguments, std::string_view new_arguments);

}  // namespace velmora::project
