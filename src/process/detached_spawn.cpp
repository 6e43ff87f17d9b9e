/*
 * Starts a child that the engine does not wait for: the request from prepare_command gets its
 * standard streams replaced and its own process group, then is spawned. On success the child's
 * pidfd goes to reap_in_background and the caller gets the pid. On failure an inherited pair goes
 * back through ServerPortLease before the error is returned.
 */
#include "process/detached_spawn.hpp"

#include <fmt/format.h>

#include "process/child_wait.hpp"
#include "process/command_errors.hpp"
#include "server_ports/server_port_lease.hpp"

namespace velmora::process {

namespace {

platform::Stdio stdio_of(const DetachedStdio& choice) {
  return choice.fd.valid() ? platform::Stdio::from_fd(choice.fd.get()) : platform::Stdio::null();
}

}  // namespace

Result<std::uint32_t> spawn_detached_with_stdio(const CommandSpec& spec, DetachedStdio stdout_choice,
                                                DetachedStdio stderr_choice, std::optional<InheritedFdPair> inherited) {
  platform::SpawnRequest command = prepare_command(spec);
  command.in = platform::Stdio::null();
  command.out = stdio_of(stdout_choice);
  command.err = stdio_of(stderr_choice);
  command.new_process_group = true;
  if (inherited) {
    // The child receives both under their own numbers, close-on-exec cleared.
    command.keep.push_back({inherited->first.get(), inherited->first.get()});
    command.keep.push_back({inherited->second.get(), inherited->second.get()});
  }

  auto spawned = platform::spawn(command);
  // The request carries only raw descriptor numbers, so their owners must stay open until spawn
  // has returned; closing them earlier would hand the child dead numbers.
  stdout_choice.fd.reset();
  stderr_choice.fd.reset();
  if (!spawned) {
    const std::string context = spec.cwd ? fmt::format(" in `{}`", spec.cwd->string()) : std::string();
    VelmoraError spawn_error = command_io_error_with_cwd(spec.program, "spawn", context, io_error_of(spawned.error()));
    if (!inherited) return spawn_error;
    auto released = server_ports::ServerPortLease::release_after_failed_spawn(std::move(inherited->first),
                                                                              std::move(inherited->second));
    // The spawn error keeps first place in the text; joining the two makes a plain message in
    // place of the CommandIo error.
    if (!released) return VelmoraError::message(spawn_error.text() + "; additionally, " + released.error().text());
    return spawn_error;
  }

  inherited.reset();  // the child holds its own copies
  const auto pid = static_cast<std::uint32_t>(spawned->pid);
  reap_in_background(std::move(spawned->pidfd));
  return pid;
}

}  // namespace velmora::process
