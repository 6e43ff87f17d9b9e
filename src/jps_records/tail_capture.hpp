#pragma once
// The last part of a child's output stream that is not protocol: one thread drains the pipe into
// a bounded buffer that keeps the newest 2 MiB, so the child never blocks on a full pipe and the
// broker never holds more. Failure texts and build transcripts read it when they are rendered.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "platform/unique_fd.hpp"

namespace velmora::headless_jps {

inline constexpr std::size_t kTailCaptureLimit = 2'097'152;

class TailCapture {
 public:
  TailCapture() : shared_(std::make_shared<Shared>()) {}
  // The bytes kept so far, decoded with each invalid sequence replaced by U+FFFD.
  std::string text() const;
  // Keeps the newest bytes within the limit.
  void append(std::string_view bytes) const;

 private:
  struct Shared {
    std::mutex lock;
    std::string bytes;
  };
  std::shared_ptr<Shared> shared_;
};

// Starts draining the stream (which the thread owns and closes) into a new capture.
TailCapture spawn_tail_reader(platform::UniqueFd stream);

}  // namespace velmora::headless_jps
