/*
 * Drains a child's stream on a detached thread into a bounded buffer that other threads can read
 * while it fills. Copies of a TailCapture share one state block, so the reader thread keeps it
 * alive after the caller drops its copy, and one mutex guards both the bytes and the ended flag.
 */
#include "jps_records/tail_capture.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "text/text.hpp"

namespace velmora::headless_jps {

std::string TailCapture::text() const {
  std::string copy;
  {
    std::lock_guard guard(shared_->lock);
    // Only the copy happens under the lock, so decoding never holds up the reader thread.
    copy = shared_->bytes;
  }
  return text::lossy_utf8(copy);
}

void TailCapture::append(std::string_view bytes) const {
  std::lock_guard guard(shared_->lock);
  auto& kept = shared_->bytes;
  kept.append(bytes);
  // A full buffer of 2,097,152 bytes that gains 16,384 loses its oldest 16,384.
  if (kept.size() > kTailCaptureLimit) kept.erase(0, kept.size() - kTailCaptureLimit);
}

bool TailCapture::await_end(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock guard(shared_->lock);
  return shared_->ended_changed.wait_until(guard, deadline, [&] { return shared_->ended; });
}

void await_ends(std::initializer_list<const TailCapture*> tails) {
  const auto deadline = std::chrono::steady_clock::now() + kEndedChildDrainBound;
  for (const TailCapture* tail : tails)
    if (tail) (void)tail->await_end(deadline);
}

TailCapture spawn_tail_reader(platform::UniqueFd stream) {
  TailCapture capture;
  // Cleared before the thread starts, or await_end could return at once on the default true.
  capture.shared_->ended = false;
  std::thread([stream = std::move(stream), capture] {
    std::array<char, 16384> chunk{};
    for (;;) {
      const ssize_t n = ::read(stream.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      // End of file and read errors other than EINTR both end the capture.
      if (n <= 0) break;
      capture.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
    std::lock_guard guard(capture.shared_->lock);
    capture.shared_->ended = true;
    capture.shared_->ended_changed.notify_all();
  }).detach();
  return capture;
}

}  // namespace velmora::headless_jps
