#include "process/exec_gate.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/dir_stream.hpp"
#include "platform/proc_cmdline.hpp"
#include "platform/proc_owner.hpp"
#include "platform/proc_stat.hpp"
#include "rt/wait.hpp"
#include "text/decimal.hpp"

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
  // The wrapper is bound (and recognised by its name) as soon as the spawn returns.
  command.await_command_line = kExecGateCommandLineBound;
  return command;
}

std::string supervised_exec_gate_script(int fd) {
  return fmt::format(
      R"(gate=; if IFS= read -r gate <&{0} && [ "$gate" = continue ]; then exec {0}<&-; exec "$@"; fi; exit 125)", fd);
}

namespace {

// The argument area a waiting wrapper starts with: "/bin/sh", "-c", the script, its name.
std::string wrapper_command_line_prefix() {
  std::string prefix;
  for (const std::string& argument :
       {std::string("/bin/sh"), std::string("-c"), supervised_exec_gate_script(kExecGateChildFd),
        std::string(kExecGateWrapperName)}) {
    prefix += argument;
    prefix.push_back('\0');
  }
  return prefix;
}

// Whether `pid` may be a wrapper waiting at its gate (see await_no_unbound_exec_gate_wrapper).
bool may_be_waiting_wrapper(pid_t pid, const std::string& prefix) {
  const auto stat = platform::read_proc_stat(pid);
  if (!stat) return true;
  if (!*stat) return false;
  if ((*stat)->is_kernel_thread() || (*stat)->has_ended() || (*stat)->session != pid) return false;
  const auto area = platform::read_proc_cmdline(pid, prefix.size());
  if (area && !*area) return false;
  if (area && !(*area)->empty() && !(*area)->starts_with(prefix)) return false;
  const auto uid = platform::read_proc_effective_uid(pid);
  if (uid && !*uid) return false;
  return !uid || **uid == ::geteuid();
}

Result<bool> any_waiting_wrapper(const std::string& prefix) {
  platform::DirStream dir(::opendir("/proc"));
  if (!dir) return IoError::last();
  const pid_t self = ::getpid();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return IoError::last();
      return false;
    }
    const auto pid = text::parse_decimal<pid_t>(entry->d_name);
    if (!pid || *pid <= 0 || *pid == self) continue;
    if (may_be_waiting_wrapper(*pid, prefix)) return true;
  }
}

}  // namespace

Result<bool> await_no_unbound_exec_gate_wrapper(rt::Deadline deadline) {
  const std::string prefix = wrapper_command_line_prefix();
  for (;;) {
    if (!TRY(any_waiting_wrapper(prefix))) return true;
    if (deadline.passed()) return false;
    (void)rt::sleep_until(rt::Deadline::after(std::chrono::milliseconds(20)).earliest(deadline), rt::Interrupt::none());
  }
}

}  // namespace velmora::process
