#include "process/exec_gate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace velmora::process {

Result<SupervisedExecGate> create_supervised_exec_gate() {
  int fds[2];
  // Close-on-exec from the start: children other threads spawn meanwhile never inherit it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return IoError::last();
  SupervisedExecGate gate{platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
  if (gate.read_end.get() < 3 || gate.write_end.get() < 3) {
    return VelmoraError::message("supervised exec gate received a reserved standard descriptor");
  }
  return gate;
}

Result<platform::SpawnRequest> prepare_supervised_exec_gate_command(const CommandSpec& spec, int read_end,
                                                                    int write_end) {
  if (read_end < 3 || write_end < 3) return VelmoraError::message("supervised exec gate descriptor shape is invalid");
  platform::SpawnRequest command = prepare_command(spec);
  command.program = "/bin/sh";
  command.argv.clear();
  command.argv.reserve(spec.args.size() + 5);
  command.argv.push_back("/bin/sh");
  command.argv.push_back("-c");
  command.argv.push_back(supervised_exec_gate_script(kExecGateChildFd));
  command.argv.push_back(kExecGateWrapperName);
  command.argv.push_back(spec.program);
  command.argv.insert(command.argv.end(), spec.args.begin(), spec.args.end());
  // The child-side gate step: spawn's new session, and its keep list, which duplicates the
  // read end onto the fixed number with close-on-exec cleared and closes everything else
  // (the write end included) at exec.
  command.new_session = true;
  command.keep.push_back(platform::KeptFd{read_end, kExecGateChildFd});
  return command;
}

std::string supervised_exec_gate_script(int fd) {
  return fmt::format(
      R"(gate=; if IFS= read -r gate <&{0} && [ "$gate" = continue ]; then exec {0}<&-; exec "$@"; fi; exit 125)", fd);
}

}  // namespace velmora::process
