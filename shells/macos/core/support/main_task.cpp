/*
 * Runs blocking work on its own thread and posts the outcome back to the actor, which must outlive
 * the worker.
 */
#include "support/main_task.hpp"

namespace velmora::mac {

MainTask::MainTask(MainActor& actor, std::function<void(std::stop_token)> work,
                   std::function<void(bool cancelled)> done) {
  std::stop_token token = stop_.get_token();
  worker_ = std::thread([&actor, token, work = std::move(work), done = std::move(done)]() mutable {
    // Work cancelled before it starts is skipped, but `done` is still posted, with true.
    if (!token.stop_requested()) work(token);
    const bool cancelled = token.stop_requested();
    actor.post([done = std::move(done), cancelled] { done(cancelled); });
  });
}

MainTask::~MainTask() {
  cancel();
  join();
}

void MainTask::join() {
  // A thread cannot join itself.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

}  // namespace velmora::mac
