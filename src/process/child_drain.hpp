#pragma once
// The drain loop of the bounded runs: both output pipes are read to their end into
// bounded captures while the child's exit is awaited, in one poll(2) loop on the calling
// thread over stdout, stderr and the child's pidfd. No thread is started.

#include <cstddef>
#include <expected>
#include <string>

#include "error/io_error.hpp"
#include "platform/spawn.hpp"
#include "process/bounded_capture.hpp"
#include "rt/wait.hpp"

namespace velmora::process {

// One output pipe read in chunks of at most 8,192 bytes into a BoundedOutputCapture.
class StreamDrain {
 public:
  StreamDrain(platform::UniqueFd pipe, std::size_t limit);

  int fd() const noexcept { return pipe_.get(); }
  bool done() const noexcept { return !pipe_.valid(); }
  // One read after poll reported the pipe ready: end of file renders the capture and
  // closes the pipe; a read error closes it too and drops what was kept.
  void read_ready();
  // The rendered text, or the error that ended reading. Only meaningful once done().
  const std::expected<std::string, IoError>& result() const noexcept { return result_; }
  std::expected<std::string, IoError> take_result() { return std::move(result_); }

 private:
  platform::UniqueFd pipe_;
  BoundedOutputCapture capture_;
  std::expected<std::string, IoError> result_;
};

// Reads a whole pipe (blocking) into a bounded capture and returns its rendered text, or
// the I/O error that ended reading. Closes the pipe.
std::expected<std::string, IoError> read_bounded_stream(platform::UniqueFd pipe, std::size_t limit);

struct ChildDrain {
  std::expected<std::string, IoError> stdout_text;
  std::expected<std::string, IoError> stderr_text;
  std::expected<int, IoError> wait_status;  // raw wait status
};

// Drains the child's stdout and stderr pipes (taken from the child) with `limit` bytes per
// stream and reaps the child once it has exited. Returns only when the child has exited
// and both pipes have reached their end: a descendant that keeps a pipe open keeps the
// caller waiting, since there is no deadline. A child whose wait failed is handed to a
// background reaper.
ChildDrain drain_child(platform::SpawnedChild& child, std::size_t limit);

// An interruption of a child that leads a process group of its own: once `interrupt` fires
// before the child has exited, the group gets SIGTERM, and SIGKILL a second later if the child
// is still there; the drain goes on until the child has exited and both pipes have ended. No
// group is signalled once the child has been reaped.
struct GroupInterruption {
  rt::Interrupt interrupt;
  bool fired = false;  // set by the drain
};
ChildDrain drain_child(platform::SpawnedChild& child, std::size_t limit, GroupInterruption& interruption);

}  // namespace velmora::process
