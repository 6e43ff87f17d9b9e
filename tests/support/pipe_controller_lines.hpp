#pragma once
// A controller's report lines read from its real standard output, as the broker's line reader
// delivers them: one line at a time, a time-out, or the end of the stream.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "jps_compiler/preparing_children.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::testing {

class PipeControllerLines final : public headless_jps::ControllerLineSource {
 public:
  explicit PipeControllerLines(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  headless_jps::ControllerLineEvent receive(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
        headless_jps::ControllerLine line{buffer_.substr(0, newline)};
        buffer_.erase(0, newline + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return headless_jps::ControllerLineTimedOut{};
      pollfd entry{fd_.get(), POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) == 0) return headless_jps::ControllerLineTimedOut{};
      char chunk[256];
      const ssize_t got = ::read(fd_.get(), chunk, sizeof chunk);
      if (got <= 0) return headless_jps::ControllerLinesClosed{};
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  platform::UniqueFd fd_;
  std::string buffer_;
};

}  // namespace velmora::testing
