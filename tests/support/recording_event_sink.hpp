#pragma once
// A lifecycle event sink for tests: it keeps every event it accepts, in order, can be told to
// refuse the next publishes with an error, and answers the three questions of the sink
// interface as configured. Thread-safe; publishers may run on any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "monitoring/event_sink.hpp"

namespace velmora::testing {

class RecordingEventSink : public monitoring::MonitoringEventSink {
 public:
  struct Published {
    monitoring::MonitoringEvent event;
    std::optional<std::string> retry_identity;
  };

  explicit RecordingEventSink(bool owns_claims = true, bool enabled = true)
      : owns_claims_(owns_claims), enabled_(enabled) {}

  bool delivery_enabled() const override { return enabled_; }
  bool delivery_enabled_for(const monitoring::MonitoringEvent&) const override { return enabled_; }
  bool owns_per_adapter_delivery_claims() const override { return owns_claims_; }

  Status publish(monitoring::MonitoringEvent event) override { return record(std::move(event), std::nullopt); }
  Status publish_with_retry_identity(monitoring::MonitoringEvent event, std::string_view retry_identity) override {
    return record(std::move(event), std::string(retry_identity));
  }

  // The next `count` publishes fail with `error` (and are not recorded).
  void fail_next_publishes(std::size_t count, VelmoraError error) {
    std::lock_guard lock(mutex_);
    failures_left_ = count;
    failure_.emplace(std::move(error));
  }

  // Every later publish takes at least this long (outside the sink's lock).
  void set_publish_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
  }

  std::vector<Published> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Publishes seen, accepted or refused.
  std::size_t attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

  // Waits until at least `count` events were accepted; false when `limit` passed first.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }

 private:
  Status record(monitoring::MonitoringEvent event, std::optional<std::string> retry_identity) {
    std::chrono::milliseconds delay{};
    {
      std::lock_guard lock(mutex_);
      delay = delay_;
    }
    if (delay > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(delay);
    {
      std::lock_guard lock(mutex_);
      ++attempts_;
      if (failures_left_ > 0) {
        --failures_left_;
        return *failure_;
      }
      events_.push_back(Published{std::move(event), std::move(retry_identity)});
    }
    changed_.notify_all();
    return ok();
  }

  const bool owns_claims_;
  const bool enabled_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Published> events_;
  std::size_t attempts_ = 0;
  std::size_t failures_left_ = 0;
  std::chrono::milliseconds delay_{};
  std::optional<VelmoraError> failure_;
};

}  // namespace velmora::testing
