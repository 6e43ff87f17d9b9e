/*
 * Maps five subcommand names to handlers that read their options from the parsed command and call
 * the project model. The VM-arguments and memory-limit changes pass the caller's expected revision
 * along and print the snapshot they get back, while the environment and port changes go through
 * two exported functions that also accept a state directory. Control enters at the dispatcher at
 * the end of the file, and a handler's result travels back through its status argument. A failed
 * step returns at once, so the later steps of that handler do not run.
 */
#include "cli/application_settings_branches.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "cli/print_json.hpp"
#include "process_scan/readiness_invalidation.hpp"
#include "project/application_vm_arguments.hpp"
#include "project/server_memory_limit/server_memory_limit.hpp"
#include "project/zedorizid_project.hpp"
#include "rt/wait.hpp"
#include "text/text.hpp"

namespace velmora::cli {
namespace {

Status invalidate_readiness(const Commands& command) {
  TRY(process_scan::invalidate_server_login_readiness(command.path("project_root"), command.text("application_name")));
  return ok();
}

project::ZedorizidProject project_of(const Commands& command) {
  return project::ZedorizidProject(command.path("project_root"));
}

Status set_environment(const Commands& command) {
  return set_application_environment_after_readiness_invalidation(
      command.path("project_root"), command.text("application_name"), command.text("env"), std::nullopt);
}

Status set_port(const Commands& command) {
  return set_application_port_after_readiness_invalidation(
      command.path("project_root"), command.text("application_name"),
      static_cast<std::uint16_t>(command.number("port")), std::nullopt);
}

Status inspect_vm_arguments(const Commands& command) {
  auto snapshot = TRY(project_of(command).inspect_application_vm_arguments(command.text("application_name")));
  return print_json(snapshot, command.flag("pretty"));
}

Status set_vm_arguments(const Commands& command) {
  // Standard input is read and checked before the readiness is withdrawn, so text that is too long
  // or malformed leaves both the readiness and the run configuration as they were.
  std::string text = TRY(read_application_vm_arguments_stdin());
  TRY(invalidate_readiness(command));
  auto snapshot = TRY(project_of(command).set_application_vm_arguments(command.text("application_name"),
                                                                       command.text("expected_revision"), text));
  return print_json(snapshot, command.flag("pretty"));
}

// The MiB option wins when both options are given. With neither, the limit stays empty and is
// handed on as an absent value, not as zero.
Status set_memory_limit(const Commands& command) {
  std::optional<std::int64_t> limit;
  if (auto mib = command.optional_number("max_heap_mib")) {
    limit = TRY(project::server_memory_limit::bytes(*mib));
  } else if (auto bytes = command.optional_number("max_heap_bytes")) {
    // The option is unsigned and the limit signed, so the cast below needs this bound:
    // 9223372036854775807 passes, while 9223372036854775808 is refused instead of turning
    // negative.
    if (*bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return VelmoraError::message(std::string(project::server_memory_limit::kLimitGrammarMessage));
    }
    limit = static_cast<std::int64_t>(*bytes);
  }
  auto snapshot = TRY(project_of(command).set_application_memory_limit_bytes(command.text("application_name"),
                                                                             command.text("expected_revision"), limit));
  return print_json(snapshot, command.flag("pretty"));
}

}  // namespace

// Readiness is withdrawn before the write, so a new environment is not paired with a readiness
// recorded for the old one. If the write then fails, the readiness stays withdrawn.
Status set_application_environment_after_readiness_invalidation(const std::filesystem::path& project_root,
                                                                std::string_view application_name,
                                                                std::string_view environment,
                                                                const std::optional<std::filesystem::path>& state_dir) {
  TRY(process_scan::invalidate_server_login_readiness(project_root, application_name, state_dir));
  TRY(project::ZedorizidProject(project_root).set_application_environment(application_name, environment));
  return ok();
}

Status set_application_port_after_readiness_invalidation(const std::filesystem::path& project_root,
                                                         std::string_view application_name, std::uint16_t port,
                                                         const std::optional<std::filesystem::path>& state_dir) {
  // Port 2 leaves 1 for the stop port, whereas port 1 would leave 0. The upper bound needs no
  // test, since a 16-bit value ends at 65535.
  if (port < 2) {
    return VelmoraError::message("Application gw.port must be between 2 and 65535 because STOP.PORT is gw.port - 1");
  }
  TRY(process_scan::invalidate_server_login_readiness(project_root, application_name, state_dir));
  TRY(project::ZedorizidProject(project_root).set_application_port(application_name, port));
  return ok();
}

// Reads until end of input or until one byte past the limit, whichever comes first. That extra
// byte tells a text of exactly 131,072 bytes, which is accepted, from a longer one, which is
// refused without reading the rest.
Result<std::string> read_application_vm_arguments_stdin() {
  constexpr std::size_t limit = project::kApplicationVmArgumentsByteLimit;
  std::string bytes;
  char buffer[16384];
  while (bytes.size() <= limit) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    TRY(rt::wait_fds({&fd, 1}, rt::Deadline::never(), rt::Interrupt::none()));
    // Asks for no more than is left up to limit + 1: with 131,070 bytes held, that is 3. The loop
    // condition keeps the size at least 1, so a result of 0 means end of input and not an empty
    // request.
    ssize_t n = ::read(STDIN_FILENO, buffer, std::min(sizeof buffer, limit + 1 - bytes.size()));
    if (n < 0) {
      // An interrupted call or a non-blocking descriptor with nothing to give is no failure; going
      // back to the wait avoids spinning on the read.
      if (errno == EINTR || errno == EAGAIN) continue;
      return IoError::last();
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() > limit) {
    return VelmoraError::message(fmt::format("Application VM arguments exceed the {} byte limit", limit));
  }
  // Checked on the whole text, because a multi-byte character may be split between two reads.
  if (!text::is_valid_utf8(bytes)) {
    return VelmoraError::message("Application VM arguments supplied on stdin must be valid UTF-8");
  }
  return bytes;
}

bool run_application_settings(const Commands& command, Status& status) {
  const std::string_view name = command.name;
  if (name == "set-application-environment") {
    status = set_environment(command);
  } else if (name == "set-application-port") {
    status = set_port(command);
  } else if (name == "inspect-application-vm-arguments") {
    status = inspect_vm_arguments(command);
  } else if (name == "set-application-vm-arguments") {
    status = set_vm_arguments(command);
  } else if (name == "set-application-memory-limit") {
    status = set_memory_limit(command);
  } else {
    // `status` is left as it was, so a false return carries no result.
    return false;
  }
  return true;
}

}  // namespace velmora::cli
