#pragma once
// Runs a worker that would otherwise be detached on a thread of the test's own, joined when this
// goes. Declared after the test's temporary folder and before the worker's owner, the worker has
// ended (and written what it had queued) before the folder is removed.

#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "error/result.hpp"

namespace velmora::testing {

class JoinedThreads {
 public:
  JoinedThreads() = default;
  JoinedThreads(const JoinedThreads&) = delete;
  JoinedThreads& operator=(const JoinedThreads&) = delete;
  ~JoinedThreads() {
    for (auto& thread : threads_) thread.join();
  }

  // A thread starter for a worker's owner; the name is not used.
  auto starter() {
    return [this](std::string_view, std::move_only_function<void()> body) -> Status {
      threads_.emplace_back(std::move(body));
      return {};
    };
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace velmora::testing
