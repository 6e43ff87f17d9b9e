#pragma once
// The engine's entry: parse on a dedicated thread, choose the runtime, run, exit.
//
// Exit statuses: 0 success or help; 2 any command-line refusal (including the two failures
// of the parser thread); 1 a failed run, printed as the error's text and one line feed on
// stderr, after which the process ends at once without waiting for background work. After
// success the runtime's blocking work is waited for. SIGPIPE is ignored for the whole run.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.hpp"
#include "cli/records.hpp"

namespace velmora::cli {

inline constexpr const char* parser_thread_name = "velmora-cli-parser";
inline constexpr std::size_t parser_stack_bytes = 32u << 20;

struct OwnedStackOutcome {
  int start_error = 0;            // errno of a thread that could not be started
  bool ended_abnormally = false;  // the body threw
};
// Runs `body` on a new thread named `name` (cut by the platform layer) with a stack of
// `stack_bytes`, and joins it.
OwnedStackOutcome run_on_owned_stack(std::string_view name, std::size_t stack_bytes, const std::function<void()>& body);

// Parses on a thread of its own with a 32 MiB stack and joins it.
std::expected<Cli, CliError> try_parse_cli_on_owned_stack(std::vector<std::string> args);

// The whole process: returns the exit status of a success (or help), ends the process itself
// on every failure.
int engine_main(int argc, char** argv);

}  // namespace velmora::cli
