#pragma once
// The application delegate's quit sequence. A quit request starts one preparation: the store winds
// its work down, process polling stops, and only then may the app terminate. A second request
// while preparing is absorbed. So that one stuck engine child cannot keep the app alive, the
// preparation gets a limit: once it has passed, the engine runs still in flight are ended through
// their pidfds, one line is logged and the app terminates all the same.

#include <chrono>
#include <functional>
#include <memory>

#include "store/app_store.hpp"

namespace velmora::mac {

enum class TerminateReply { terminateNow, terminateLater };

class AppDelegate {
 public:
  static constexpr std::chrono::seconds defaultQuitPreparationLimit{30};

  explicit AppDelegate(MainActor& actor, std::chrono::nanoseconds quitPreparationLimit = defaultQuitPreparationLimit);

  std::weak_ptr<AppStore> store;
  // Closes every server-log window, whose streams stop with them.
  std::function<void()> closeServerLogWindows;

  // `replyToTerminate` runs once, on the actor, when a later answer allows termination.
  TerminateReply applicationShouldTerminate(std::function<void()> replyToTerminate);
  void applicationWillTerminate();
  static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
  bool isPreparingTermination() const { return state_ != nullptr; }

 private:
  struct Preparation;
  MainActor& actor_;
  std::chrono::nanoseconds quitPreparationLimit_;
  std::shared_ptr<Preparation> state_;
};

}  // namespace velmora::mac
