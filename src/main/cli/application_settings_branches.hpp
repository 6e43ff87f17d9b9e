#pragma once
// The dispatch branches of the five Application settings subcommands. The environment, port
// and VM-arguments changes first run the checks that need no file (port lower bound, the
// standard-input read), then invalidate the server login readiness of the project and
// Application in the default readiness state directory, then change the run configuration;
// a failed invalidation leaves the file untouched. The memory limit does not invalidate.
// The environment and port changes print nothing; the others print the
// "application_vm_arguments.v1" snapshot. Errors end the run unchanged, nothing printed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

// The VM-arguments text on standard input, read to its end: more than 131,072 bytes fails with
// "Application VM arguments exceed the 131072 byte limit", bytes that are not UTF-8 with
// "Application VM arguments supplied on stdin must be valid UTF-8". Blocks until end of input.
Result<std::string> read_application_vm_arguments_stdin();

// Invalidate the readiness of the project and Application (in `state_dir`, or the default
// readiness state directory), then set the environment / the port pair (no expected port,
// free-pair check on). A port below 2 is refused before anything else.
Status set_application_environment_after_readiness_invalidation(const std::filesystem::path& project_root,
                                                                std::string_view application_name,
                                                                std::string_view environment,
                                                                const std::optional<std::filesystem::path>& state_dir);
Status set_application_port_after_readiness_invalidation(const std::filesystem::path& project_root,
                                                         std::string_view application_name, std::uint16_t port,
                                                         const std::optional<std::filesystem::path>& state_dir);

// True when `name` is one of the five subcommands; then `status` holds the run's result.
bool run_application_settings(const Commands& command, Status& status);

}  // namespace velmora::cli
