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

std::string supervised_exec_gate_script(int fd) {
  return fmt::format(R"(gate=; if IFS= read -r gate <&{0} && [ "$gate" = continue ]; then exec {0}<&-; exec "$@"; fi; exit 125)",
                     fd);
}

}  // namespace velmora::process
