#pragma once
// The dispatch branches of the five Application settings subcommands. The environment, port
// and VM-arguments changes first run the checks that need no file (port lower bound, the
// standard-input read), then invalidate the server login readiness of the project and
// Application in the default readiness state directory, then change the run configuration;
// a failed invalidation leaves the file untouched. The memory limit does not invalidate.
// The environment and port changes print nothing; the others print the
// "application_vm_arguments.v1" snapshot. Errors end the run unchanged, nothing printed.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

// The VM-arguments text on standard input, read to its end: more than 131,072 bytes fails with
// "Application VM arguments exceed the 131072 byte limit", bytes that are not UTF-8 with
// "Application VM arguments supplied on stdin must be valid UTF-8". Blocks until end of input.
Result<std::string> read_application_vm_arguments_stdin();

// True when `name` is one of the five subcommands; then `status` holds the run's result.
bool run_application_settings(const Commands& command, Status& status);

}  // namespace velmora::cli
