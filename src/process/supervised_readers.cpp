/*
 * Copies a child's output pipe into a bounded, shared capture on a background task, and turns that
 * capture into text with a note when collection ended early. The reader body reports how it ended
 * through its return value, which the task stores in an atomic that the finishing side reads only
 * after a completed join. Finishing consumes a reader: its task handle is taken out, the task is
 * joined or stopped, and only then is the capture rendered.
 */
#include "process/supervised_readers.hpp"

#include <poll.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

namespace velmora::process {

ReaderEnd read_supervised_output(const platform::UniqueFd& stream, rt::Synchronized<BoundedOutputCapture>& capture,
                                 interactive::OutputTap* tap, std::stop_token stop) {
  const rt::Interrupt interrupt{stop, {}, std::chrono::milliseconds(50)};
  char buffer[kSupervisedReadChunk];
  for (;;) {
    pollfd p{stream.get(), POLLIN, 0};
    const auto woke = rt::wait_fds({&p, 1}, rt::Deadline::never(), interrupt);
    if (!woke) {
      if (tap) tap->failed();
      return ReaderEnd::io_error;
    }
    if (*woke == rt::Wake::stopped) return ReaderEnd::stopped;
    const ssize_t n = ::read(stream.get(), buffer, sizeof buffer);
    if (n < 0) {
      // An interrupted call or a wake-up without data is not an error: the loop goes back to
      // waiting, so a non-blocking descriptor neither spins here nor ends the capture.
      if (errno == EINTR || errno == EAGAIN) continue;
      if (tap) tap->failed();
      return ReaderEnd::io_error;
    }
    if (n == 0) {
      if (tap) tap->mark_completed();
      return ReaderEnd::end_of_stream;
    }
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    if (tap) tap->retain(std::span<const char>(chunk.data(), chunk.size()));
    capture.with_even_if_poisoned([&](BoundedOutputCapture& c) { c.retain(chunk); });
  }
}

Result<SupervisedReaderTask> SupervisedReaderTask::spawn_with_tap(platform::UniqueFd stream, std::size_t capture_limit,
                                                                  std::optional<interactive::OutputTap> tap) {
  auto capture = std::make_shared<rt::Synchronized<BoundedOutputCapture>>(capture_limit);
  auto end = std::make_shared<std::atomic<int>>(static_cast<int>(ReaderEnd::running));
  struct Parts {
    platform::UniqueFd stream;
    std::optional<interactive::OutputTap> tap;
  };
  auto parts = std::make_shared<Parts>(Parts{std::move(stream), std::move(tap)});
  auto task = TRY(rt::Task::spawn("velmora-output", [parts, capture, end](std::stop_token stop) mutable {
    // The stream, the tap and this task's share of the capture are released on every exit.
    auto owned = std::move(*parts);
    parts.reset();
    const ReaderEnd how =
        read_supervised_output(owned.stream, *capture, owned.tap ? &*owned.tap : nullptr, std::move(stop));
    // A body that leaves by an exception never gets here, so the value stays `running`, which
    // finish_supervised_reader would answer with its default note.
    end->store(static_cast<int>(how), std::memory_order_release);
  }));
  return SupervisedReaderTask(std::move(capture), std::move(end), std::move(task));
}

Result<SupervisedReaderTask> SupervisedReaderTask::spawn(platform::UniqueFd stream, std::size_t capture_limit) {
  return spawn_with_tap(std::move(stream), capture_limit, std::nullopt);
}

SupervisedReaderTask::~SupervisedReaderTask() {
  if (handle_) handle_->request_stop();
}

std::string finish_supervised_reader(SupervisedReaderTask reader, rt::Deadline deadline) {
  assert(reader.handle_ && "supervised reader task is present");
  rt::Task task = std::move(*reader.handle_);
  // Moving out of an optional leaves it engaged, so without the reset the destructor would ask a
  // moved-from task to stop.
  reader.handle_.reset();
  std::optional<std::string_view> note;
  switch (task.join(deadline)) {
    case rt::Joined::completed:
      switch (static_cast<ReaderEnd>(reader.end_->load(std::memory_order_acquire))) {
        case ReaderEnd::end_of_stream:
          break;
        case ReaderEnd::io_error:
          note = kCaptureIoErrorNote;
          break;
        default:
          note = kCaptureTaskEndedNote;
          break;
      }
      break;
    case rt::Joined::panicked:
      note = kCaptureTaskEndedNote;
      break;
    case rt::Joined::timed_out:
      // The second join has no deadline, so the reader has stopped writing before the capture is
      // rendered below. The deadline note is used even if the stream happened to end in between.
      task.request_stop();
      (void)task.join();
      note = kCaptureDeadlineNote;
      break;
  }
  return reader.capture_->with_even_if_poisoned([&](BoundedOutputCapture& c) { return c.render(note); });
}

std::pair<std::string, std::string> SupervisedReaderTasks::finish() && {
  // One absolute deadline serves both readers: if stdout needs 0.8 s to end, stderr has 0.2 s
  // left.
  const auto deadline = rt::Deadline::after(kSupervisedReaderGrace);
  assert(stdout_reader && "stdout reader is present");
  assert(stderr_reader && "stderr reader is present");
  auto out = std::move(*stdout_reader);
  stdout_reader.reset();
  auto err = std::move(*stderr_reader);
  stderr_reader.reset();
  // Both wait for the same deadline, so finishing one after the other is finishing them together.
  std::string out_text = finish_supervised_reader(std::move(out), deadline);
  std::string err_text = finish_supervised_reader(std::move(err), deadline);
  return {std::move(out_text), std::move(err_text)};
}

}  // namespace velmora::process
