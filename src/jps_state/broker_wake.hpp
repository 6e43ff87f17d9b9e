#pragma once
// The broker loop's wake-up: every worker that finishes (validation, preload, build) notifies it,
// and the loop waits on its descriptor beside the listener. Notifications coalesce; the loop
// drains them and then looks at every worker's state.

#include <memory>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps {

class BrokerWakeNotifier {
 public:
  static Result<std::shared_ptr<BrokerWakeNotifier>> create();

  // Never blocks; any thread.
  void notify_one() noexcept;
  // Readable while a notification is pending.
  int fd() const noexcept { return event_.get(); }
  // Takes every pending notification.
  void drain() noexcept;

  explicit BrokerWakeNotifier(platform::UniqueFd event) : event_(std::move(event)) {}

 private:
  platform::UniqueFd event_;
};

}  // namespace velmora::headless_jps
