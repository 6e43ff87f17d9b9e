#pragma once
// The last part of a child's output stream that is not protocol: one thread drains the pipe into
// a bounded buffer that keeps the newest 2 MiB, so the child never blocks on a full pipe and the
// broker never holds more. Failure texts and build transcripts read it when they are rendered.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "platform/unique_fd.hpp"

namespace velmora::headless_jps {

inline constexpr std::size_t kTailCaptureLimit = 2'097'152;
// How long a text about a child that has ended waits for its streams' readers to drain them.
inline constexpr std::chrono::milliseconds kEndedChildDrainBound(1000);

class TailCapture {
 public:
  TailCapture() : shared_(std::make_shared<Shared>()) {}
  // The bytes kept so far, decoded with each invalid sequence replaced by U+FFFD.
  std::string text() const;
  // Keeps the newest bytes within the limit.
  void append(std::string_view bytes) const;
  // Waits until the deadline for the stream's end; true once the reader has read to the end.
  bool await_end(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend TailCapture spawn_tail_reader(platform::UniqueFd stream);
  struct Shared {
    std::mutex lock;
    std::condition_variable ended_changed;
    std::string bytes;
    bool ended = true;  // a capture with no reader has nothing more to come
  };
  std::shared_ptr<Shared> shared_;
};

// Waits, kEndedChildDrainBound in all, for the end of each stream given (null ones are skipped),
// so a text rendered after its children ended also carries what they wrote last.
void await_ends(std::initializer_list<const TailCapture*> tails);

// Starts draining the stream (which the thread owns and closes) into a new capture.
TailCapture spawn_tail_reader(platform::UniqueFd stream);

}  // namespace velmora::headless_jps
