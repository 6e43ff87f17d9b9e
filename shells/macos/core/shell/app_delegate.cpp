/*
 * Runs a quit as a race between the store's completion callback and a timer, both holding one
 * Preparation whose flag lets the first to finish send the reply and makes the other do nothing.
 */
#include "shell/app_delegate.hpp"

#include <string>

#include "platform/logger.hpp"
#include "runner/engine_command_runner.hpp"

namespace velmora::mac {

struct AppDelegate::Preparation {
  std::function<void()> reply;
  TimerHandle limit;
  bool replied = false;
  // The flag is set before anything else is called, so a nested call returns at once. If the store
  // is already gone, the reply is still sent.
  void finish(const std::weak_ptr<AppStore>& weak) {
    if (replied) return;
    replied = true;
    limit.cancel();
    if (auto store = weak.lock()) store->stopProcessPolling();
    if (reply) reply();
  }
};

AppDelegate::AppDelegate(MainActor& actor, std::chrono::nanoseconds quitPreparationLimit)
    : actor_(actor), quitPreparationLimit_(quitPreparationLimit) {}

TerminateReply AppDelegate::applicationShouldTerminate(std::function<void()> replyToTerminate) {
  // This request's callback is dropped; the first request's reply stands for both.
  if (state_) return TerminateReply::terminateLater;
  auto store = this->store.lock();
  if (!store) return TerminateReply::terminateNow;
  if (closeServerLogWindows) closeServerLogWindows();
  auto preparation = std::make_shared<Preparation>();
  preparation->reply = std::move(replyToTerminate);
  // Stored before the store starts preparing, so a quit request arriving during that call is
  // absorbed.
  state_ = preparation;
  const std::weak_ptr<AppStore> weak = store;
  preparation->limit = actor_.postAfter(quitPreparationLimit_, [preparation, weak] {
    if (preparation->replied) return;
    const auto ended = EngineCommandRunner::endAllRunsInFlight();
    Logger("AppDelegate")
        .error("Quit preparation did not finish in time; ended " + std::to_string(ended) + " engine run(s) in flight");
    preparation->finish(weak);
  });
  store->prepareForApplicationTermination([preparation, weak] { preparation->finish(weak); });
  return TerminateReply::terminateLater;
}

void AppDelegate::applicationWillTerminate() {
  if (closeServerLogWindows) closeServerLogWindows();
  if (auto store = this->store.lock()) store->stopProcessPolling();
}

}  // namespace velmora::mac
