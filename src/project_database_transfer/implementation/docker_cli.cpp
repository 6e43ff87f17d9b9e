/*
 * Runs the docker program either to completion with captured output, or as a started child whose
 * pipes the caller works by hand. A started child is held through a pidfd and reaped once: wait
 * records the status, later calls to kill and wait answer from that record, and the destructor
 * ends whatever a caller left running.
 */
#include "project_database_transfer/implementation/docker_cli.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/spawn.hpp"
#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "process/child_wait.hpp"

namespace velmora::project_database_transfer::implementation {

namespace {

platform::SpawnRequest docker_command(const std::vector<std::string>& args) {
  auto command = process::credential_free_std_command("docker");
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  return command;
}

class SystemDockerChild final : public DockerChild {
 public:
  explicit SystemDockerChild(platform::SpawnedChild child) : child_(std::move(child)) {}
  ~SystemDockerChild() override {
    // A child dropped on an error path would otherwise keep running, and stay a zombie once it
    // ended.
    if (!reaped_) {
      (void)kill();
      (void)wait();
    }
  }

  bool has_input() const override { return child_.stdin_pipe.get() >= 0; }
  bool has_output() const override { return child_.stdout_pipe.get() >= 0; }

  Status write_input(std::string_view bytes) override {
    while (!bytes.empty()) {
      // write may take just part of the bytes, so the loop goes on with the rest; an interrupted
      // call is repeated.
      const ssize_t wrote = ::write(child_.stdin_pipe.get(), bytes.data(), bytes.size());
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return IoError::last();
      }
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return ok();
  }

  void close_input() override { child_.stdin_pipe.reset(); }

  Result<std::size_t> read_output(std::span<char> buffer) override {
    for (;;) {
      const ssize_t got = ::read(child_.stdout_pipe.get(), buffer.data(), buffer.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return IoError::last();
    }
  }

  Status kill() override {
    if (reaped_) return ok();
    // The pidfd stands for this very process, so a reused pid cannot be hit. ESRCH means it has
    // already ended, which is the wanted outcome.
    if (::syscall(SYS_pidfd_send_signal, child_.pidfd.get(), SIGKILL, nullptr, 0) == 0 || errno == ESRCH) {
      return ok();
    }
    return IoError::last();
  }

  Result<int> wait() override {
    if (reaped_) return status_;
    // A child still reading its input might never end while this side of the pipe stays open.
    child_.stdin_pipe.reset();
    siginfo_t info{};
    for (;;) {
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child_.pidfd.get()), &info, WEXITED) == 0) {
        break;
      }
      if (errno != EINTR) return IoError::last();
    }
    // Set only once waitid has succeeded, so after a failed wait both kill and wait still act on
    // the child.
    reaped_ = true;
    child_.stdout_pipe.reset();
    status_ = process::exit_status_from_wait_status(process::raw_wait_status(info));
    return status_;
  }

 private:
  platform::SpawnedChild child_;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace

Result<process::ProcessOutput> SystemDockerCli::run_bounded(const std::vector<std::string>& args, std::size_t limit,
                                                            std::optional<std::chrono::seconds> time_limit) {
  if (time_limit) return process::run_std_command_bounded_within(docker_command(args), "docker", limit, *time_limit);
  return process::run_std_command_bounded(docker_command(args), "docker", limit);
}

Result<std::unique_ptr<DockerChild>> SystemDockerCli::start(const std::vector<std::string>& args, bool input_pipe,
                                                            bool output_pipe) {
  auto command = docker_command(args);
  command.in = input_pipe ? platform::Stdio::pipe() : platform::Stdio::null();
  command.out = output_pipe ? platform::Stdio::pipe() : platform::Stdio::null();
  // Without a second pipe there is nothing else to drain, so error output cannot fill one up and
  // block the child.
  command.err = platform::Stdio::null();
  auto child = TRY(platform::spawn(command));
  return std::unique_ptr<DockerChild>(std::make_unique<SystemDockerChild>(std::move(child)));
}

}  // namespace velmora::project_database_transfer::implementation
