#pragma once
// Background readers of a supervised child's stdout and stderr.
//
// Each stream is read by a Task of its own into a bounded capture it shares with its owner,
// so the supervised run can keep watching the process group while the child prints, and can
// stop collecting when a descendant keeps a pipe open after the group settled. The stdout
// reader may also feed an interactive output tap.
//
// SupervisedReaderTasks::finish gives both readers one common second to reach the end of
// their streams, stops those that have not, and renders each capture with a note saying why
// it ended when it did not end normally. A reader never fails the run. Dropping a reader
// that was not finished stops its task (and waits for it, which is prompt).

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "process/bounded_capture.hpp"
#include "process_interactive/transport.hpp"
#include "rt/synchronized.hpp"
#include "rt/task.hpp"

namespace velmora::process {

inline constexpr char kCaptureIoErrorNote[] = "\n[output capture ended after an I/O error]\n";
inline constexpr char kCaptureTaskEndedNote[] = "\n[output capture task ended unexpectedly]\n";
inline constexpr char kCaptureDeadlineNote[] =
    "\n[output capture stopped after the supervised wrapper exit deadline]\n";
inline constexpr std::size_t kSupervisedReadChunk = 8192;
inline constexpr std::chrono::seconds kSupervisedReaderGrace{1};

using SharedCapture = std::shared_ptr<rt::Synchronized<BoundedOutputCapture>>;

// How a reader's body ended (kept beside the task, which reports only completed/panicked).
enum class ReaderEnd : int { running = 0, end_of_stream = 1, io_error = 2, stopped = 3 };

// The body of a reader task: reads chunks of at most 8,192 bytes until end of stream, a read
// error or a stop request; each chunk goes to the tap first, then into the capture (a
// poisoned capture lock is taken anyway). A read error marks the tap failed; end of stream
// marks it completed.
ReaderEnd read_supervised_output(const platform::UniqueFd& stream, rt::Synchronized<BoundedOutputCapture>& capture,
                                 interactive::OutputTap* tap, std::stop_token stop);

class SupervisedReaderTask {
 public:
  static Result<SupervisedReaderTask> spawn_with_tap(platform::UniqueFd stream, std::size_t capture_limit,
                                                     std::optional<interactive::OutputTap> tap);
  static Result<SupervisedReaderTask> spawn(platform::UniqueFd stream, std::size_t capture_limit);

  SupervisedReaderTask(SupervisedReaderTask&&) noexcept = default;
  SupervisedReaderTask& operator=(SupervisedReaderTask&&) noexcept = default;
  ~SupervisedReaderTask();

  const SharedCapture& capture() const noexcept { return capture_; }
  bool has_handle() const noexcept { return handle_.has_value(); }

 private:
  SupervisedReaderTask(SharedCapture capture, std::shared_ptr<std::atomic<int>> end, rt::Task handle)
      : capture_(std::move(capture)), end_(std::move(end)), handle_(std::move(handle)) {}
  SharedCapture capture_;
  std::shared_ptr<std::atomic<int>> end_;
  std::optional<rt::Task> handle_;
  friend std::string finish_supervised_reader(SupervisedReaderTask reader, rt::Deadline deadline);
};

// Waits for the task until the deadline (a task that has ended is never treated as late),
// stops it when late, and renders the capture with the matching note.
std::string finish_supervised_reader(SupervisedReaderTask reader, rt::Deadline deadline);

struct SupervisedReaderTasks {
  std::optional<SupervisedReaderTask> stdout_reader;
  std::optional<SupervisedReaderTask> stderr_reader;

  // Both readers must be present. Returns (stdout text, stderr text), at most about one
  // second after the call.
  std::pair<std::string, std::string> finish() &&;
};

}  // namespace velmora::process
