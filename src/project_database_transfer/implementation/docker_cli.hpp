#pragma once
// The one seam between the database transfers and the `docker` program: a bounded run that
// captures both outputs, and a started child whose input or output the caller streams. The
// system implementation runs the `docker` found through the engine's PATH with the
// credential-free environment; tests put a scripted Docker of their own behind it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "process/process_output.hpp"

namespace velmora::project_database_transfer::implementation {

// A started docker child. Whatever pipe was not asked for is absent.
class DockerChild {
 public:
  virtual ~DockerChild() = default;
  virtual bool has_input() const = 0;
  virtual bool has_output() const = 0;
  // Writes all bytes to the child's standard input (an Io error on failure).
  virtual Status write_input(std::string_view bytes) = 0;
  // Ends the child's standard input.
  virtual void close_input() = 0;
  // Up to buffer.size() bytes of standard output; 0 at its end.
  virtual Result<std::size_t> read_output(std::span<char> buffer) = 0;
  virtual Status kill() = 0;
  // Waits for the child to end: its exit code, or -1 when a signal ended it.
  virtual Result<int> wait() = 0;
};

class DockerCli {
 public:
  virtual ~DockerCli() = default;
  // Runs docker with these arguments, empty standard input, both outputs kept up to `limit`
  // bytes each. With a time limit, a child still running then is killed and the run fails.
  // Fails when docker cannot be started or awaited.
  virtual Result<process::ProcessOutput> run_bounded(const std::vector<std::string>& args, std::size_t limit,
                                                     std::optional<std::chrono::seconds> time_limit) = 0;
  // Starts docker with these arguments; standard error is discarded, standard input and output
  // are pipes when asked for (else the null device). Fails when docker cannot be started.
  virtual Result<std::unique_ptr<DockerChild>> start(const std::vector<std::string>& args, bool input_pipe,
                                                     bool output_pipe) = 0;
};

// The `docker` program of the engine's PATH.
class SystemDockerCli final : public DockerCli {
 public:
  Result<process::ProcessOutput> run_bounded(const std::vector<std::string>& args, std::size_t limit,
                                             std::optional<std::chrono::seconds> time_limit) override;
  Result<std::unique_ptr<DockerChild>> start(const std::vector<std::string>& args, bool input_pipe,
                                             bool output_pipe) override;
};

}  // namespace velmora::project_database_transfer::implementation
