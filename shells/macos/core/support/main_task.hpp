#pragma once
// A cancellable task that belongs to the main actor but does its blocking engine work on a worker
// thread of its own. The worker gets the task's stop token (cancelling the task reaches the engine
// run through the runner); when the work returns, `done` is posted to the main actor with whether
// the task had been cancelled by then. The worker thread is joined, never detached: by the owner
// dropping the task, or by join().

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "support/main_actor.hpp"

namespace velmora::mac {

class MainTask {
 public:
  // Starts the worker at once. `done` runs on the main actor after `work` has returned.
  MainTask(MainActor& actor, std::function<void(std::stop_token)> work, std::function<void(bool cancelled)> done);
  // Cancels the work and joins the worker (its `done` may still be queued on the actor).
  ~MainTask();
  MainTask(const MainTask&) = delete;
  MainTask& operator=(const MainTask&) = delete;

  void cancel() { stop_.request_stop(); }
  bool isCancelled() const { return stop_.stop_requested(); }
  // Waits for the worker to return. Never call it from inside the work.
  void join();

 private:
  std::stop_source stop_;
  std::thread worker_;
};

}  // namespace velmora::mac
