#pragma once
// The exec gate: a private pipe on which a supervised wrapper shell waits before it runs the
// real program, so the engine can record exactly which process it is first.
//
// The wrapper ("/bin/sh" named "velmora-supervised-exec-gate") leads a new session and
// process group, reads one line from the gate and, only when that line is exactly
// "continue", closes the gate and execs the program with its arguments in the same process.
// End of file, a read error, a last line without a line feed or any other line make it exit
// with status 125 without running the program. The engine opens the gate by writing the
// nine bytes "continue\n" once; closing the write end without them refuses the program.

#include <chrono>
#include <string>

#include "error/result.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "process/command_spec.hpp"
#include "rt/deadline.hpp"

namespace velmora::process {

struct SupervisedExecGate {
  platform::UniqueFd read_end;
  platform::UniqueFd write_end;
};

// The release line.
inline constexpr char kExecGateReleaseLine[] = "continue\n";
// The wrapper's own name ($0 of the gate script).
inline constexpr char kExecGateWrapperName[] = "velmora-supervised-exec-gate";
// Where the wrapper finds the gate's read end. Debian's /bin/sh (dash) refuses descriptor
// numbers of 10 and above in redirections, so the read end is moved onto this fixed number
// in the child, whatever number it has in the engine. Launchers that hand the child
// descriptors of their own must not use it.
inline constexpr int kExecGateChildFd = 9;
// How long the spawn waits for the wrapper's command line to read as spawned.
inline constexpr std::chrono::milliseconds kExecGateCommandLineBound{5000};

// A new pipe, both ends numbered 3 or higher and close-on-exec. Fails with the pipe's I/O
// error, or "supervised exec gate received a reserved standard descriptor" when an end
// lands on 0, 1 or 2 (the engine runs with a standard stream closed); both ends are then
// closed.
Result<SupervisedExecGate> create_supervised_exec_gate();

// The wrapper command for the spec, not yet spawned: "/bin/sh" "-c" <gate script>
// "velmora-supervised-exec-gate" <program> <args...>, with the CommandSpec's working directory and
// environment (applied as prepare_command does), stdin from the null device and both
// outputs piped. In the child, before the shell starts: a new session (setsid), the write
// end closed and the read end handed on at kExecGateChildFd with close-on-exec cleared.
// The spawn returns only once the wrapper's command line reads as spawned (bounded by
// kExecGateCommandLineBound), so the identity bound next is the waiting wrapper's.
// Reads the CommandSpec and keeps no reference to it; neither closes nor duplicates the ends.
// Fails with "supervised exec gate descriptor shape is invalid" when an end is below 3.
Result<platform::SpawnRequest> prepare_supervised_exec_gate_command(const CommandSpec& spec, int read_end,
                                                                    int write_end);

// The gate script for a read end at descriptor `fd`.
std::string supervised_exec_gate_script(int fd);

// For an owner that is gone before it recorded its wrapper: waits until no process may still be
// a wrapper at its gate. A candidate is a live (not ended, not a kernel thread) session leader of
// this effective user, other than this process, whose command line is a gate wrapper's or reads
// empty (an exec whose arguments are not in place yet), or whose facts cannot be read. Such a
// wrapper can never be released once its owner is gone (only the owner held the gate's write
// end), so it ends by itself within moments. Scans /proc every 20 ms: true once a scan finds no
// candidate, false when `deadline` passes first; /proc that cannot be listed is an Io error.
Result<bool> await_no_unbound_exec_gate_wrapper(rt::Deadline deadline);

}  // namespace velmora::process
