/*
 * Signals cancellation through a marker file and reports its progress to a handler on a separate
 * thread. The first request records its reason, creates the marker and arms a watchdog; if close
 * has not run when the watchdog fires, one event says that settlement is delayed. close stops
 * further reports and lets the queued ones drain. Settlement state is guarded by lock_ and the
 * event queue by mutex_, taken in that order when both are needed. A separate process-wide queue
 * runs timed work.
 */
#include "runner/cooperative_cancellation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>

#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Runs timed work on one detached thread, so a slow item holds up those behind it. An exception
// that escapes an item ends the process.
class UtilityQueue {
 public:
  static UtilityQueue& shared() {
    // Created with new and never deleted, because the detached thread goes on using it and must
    // not find it destroyed at exit.
    static UtilityQueue* queue = new UtilityQueue();  // lives as long as the process
    return *queue;
  }
  void schedule(std::chrono::steady_clock::time_point due, std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      // The sequence number breaks ties, so items due at the same instant run in the order they
      // were scheduled.
      work_.emplace(std::make_pair(due, sequence_++), std::move(work));
    }
    wake_.notify_all();
  }

 private:
  UtilityQueue() : thread_([this] { loop(); }) { thread_.detach(); }
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (work_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto due = work_.begin()->first.first;
      // After each wake-up the loop starts over, because an earlier item may have arrived or the
      // wake-up may have been spurious.
      if (std::chrono::steady_clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      auto work = std::move(work_.begin()->second);
      work_.erase(work_.begin());
      // The lock is released while the item runs, so it can schedule more work without a deadlock.
      lock.unlock();
      work();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, std::function<void()>> work_;
  std::uint64_t sequence_ = 0;
  // Must stay the last member: members are initialized in order of declaration, and the new thread
  // uses the mutex, the condition and the map at once.
  std::thread thread_;
};

}  // namespace

void scheduleOnUtilityQueue(double seconds, std::function<void()> work) {
  // Negative and non-finite delays mean "now". The cap of 1e9 seconds keeps the conversion in
  // range: as nanoseconds it is 1e18, which fits a signed 64-bit count.
  const double clamped = std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0;
  const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(clamped, 1e9)));
  UtilityQueue::shared().schedule(std::chrono::steady_clock::now() + delay, std::move(work));
}

CooperativeSettlementEventDelivery::CooperativeSettlementEventDelivery(CooperativeSettlementEventHandler handler)
    : handler_(std::move(handler)) {
  // Without a handler no thread is started, and enqueue and finish return at once.
  if (handler_) thread_ = std::thread([this] { loop(); });
}

CooperativeSettlementEventDelivery::~CooperativeSettlementEventDelivery() {
  finish();
  if (thread_.joinable()) thread_.join();
}

void CooperativeSettlementEventDelivery::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !queue_.empty() || finished_; });
    // The wait ends with an empty queue only after finish, so the thread leaves once everything
    // queued has run.
    if (queue_.empty()) return;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

void CooperativeSettlementEventDelivery::enqueue(EngineCommandCooperativeSettlementEvent event) {
  if (!handler_) return;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    queue_.push_back([this, event = std::move(event)] {
      bool accepts = false;
      {
        std::lock_guard inner(mutex_);
        accepts = acceptsEvents_;
      }
      // The handler is called with no delivery lock held, so it may call back into this object.
      if (accepts) handler_(event);
    });
  }
  wake_.notify_all();
}

void CooperativeSettlementEventDelivery::finish() {
  if (!handler_) return;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    // The last work item closes the channel; the serial thread delivers everything before it.
    queue_.push_back([this] {
      std::lock_guard inner(mutex_);
      acceptsEvents_ = false;
    });
    finished_ = true;
  }
  wake_.notify_all();
  // A handler may itself cause finish to run on the delivery thread. A thread cannot join itself,
  // so the join is skipped there.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// A non-finite delay becomes 30 seconds here, whereas scheduleOnUtilityQueue would run such work
// at once.
double CooperativeCancellationSettlement::normalizedDelay(double seconds) {
  if (!std::isfinite(seconds)) return 30;
  if (seconds <= 0) return 0;
  return seconds;
}

CooperativeCancellationSettlement::CooperativeCancellationSettlement(std::string markerFileURL, double delaySeconds,
                                                                     CooperativeSettlementEventHandler handler,
                                                                     WatchdogScheduler scheduler)
    : markerFileURL_(std::move(markerFileURL)),
      delaySeconds_(normalizedDelay(delaySeconds)),
      scheduler_(std::move(scheduler)),
      delivery_(std::make_unique<CooperativeSettlementEventDelivery>(std::move(handler))) {}

// Returns true for the first request only; later ones, and any after close, change nothing. A
// marker that cannot be written still counts as a request and is reported as a second event.
bool CooperativeCancellationSettlement::request(EngineCommandCooperativeCancellationReason reason) {
  std::lock_guard lock(lock_);
  if (requestedReason_ || runnerReturned_) return false;
  requestedReason_ = reason;
  const auto error = createMarker(markerFileURL_);
  // The watchdog holds a weak reference, so a pending timer does not keep this object alive. The
  // object must be owned by a shared_ptr, or the callback finds nothing to report to.
  std::weak_ptr<CooperativeCancellationSettlement> weak = weak_from_this();
  if (scheduler_) {
    // The scheduler must defer the callback: run inline, it would ask for lock_ while this method
    // still holds it.
    scheduler_(delaySeconds_, [weak] {
      if (auto self = weak.lock()) self->reportDelayedSettlementIfNeeded();
    });
  }
  using Kind = EngineCommandCooperativeSettlementEvent::Kind;
  delivery_->enqueue({Kind::markerRequested, reason, markerFileURL_, 0});
  if (error) delivery_->enqueue({Kind::markerWriteFailed, reason, markerFileURL_, *error});
  return true;
}

void CooperativeCancellationSettlement::reportDelayedSettlementIfNeeded() {
  std::lock_guard lock(lock_);
  if (!requestedReason_ || didReportDelayedSettlement_ || runnerReturned_) return;
  didReportDelayedSettlement_ = true;
  delivery_->enqueue(
      {EngineCommandCooperativeSettlementEvent::Kind::settlementDelayed, *requestedReason_, markerFileURL_, 0});
}

void CooperativeCancellationSettlement::close() {
  {
    std::lock_guard lock(lock_);
    runnerReturned_ = true;
  }
  // Called after lock_ is released, since finish waits for the handler, and a handler that asks
  // for requestedReason needs that lock.
  delivery_->finish();
}

std::optional<EngineCommandCooperativeCancellationReason> CooperativeCancellationSettlement::requestedReason() {
  std::lock_guard lock(lock_);
  return requestedReason_;
}

std::optional<std::string> filePath(const std::string& url) {
  if (url.starts_with("file://")) return url.substr(7);
  const auto scheme = url.find("://");
  if (scheme != std::string::npos) return std::nullopt;
  return url;
}

// Checks the location and creates its parent directories, but not the marker, whose appearance is
// the signal. On success it returns the trimmed path.
std::expected<std::string, EngineCallError> prepareCooperativeCancellationFile(const std::string& url) {
  namespace fs = std::filesystem;
  const auto path = filePath(url);
  const std::string trimmed = path ? std::string(text::trim(*path)) : std::string();
  auto invalid = [](std::string location) -> EngineCallError {
    return EngineCommandError{EngineCommandError::InvalidCooperativeCancellationFile{std::move(location)}};
  };
  if (!path || trimmed.empty()) {
    std::string absolute = url;
    if (path && !url.starts_with("file://")) absolute = "file://" + fs::absolute(*path).string();
    return std::unexpected(invalid(absolute));
  }
  struct stat st {};
  if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(invalid(trimmed));
  const fs::path parent = fs::path(trimmed).parent_path();
  if (!parent.empty()) {
    if (::stat(parent.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(invalid(trimmed));
    } else {
      // Each missing level is created with 0700.
      std::vector<fs::path> missing;
      // Collects the missing levels from the deepest upwards. For "/tmp/a/b" with only "/tmp"
      // present the list is "/tmp/a/b", "/tmp/a", which is why the loop below runs backwards. The
      // root is its own parent, hence the break.
      for (fs::path p = parent; !p.empty() && ::stat(p.c_str(), &st) != 0; p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
      }
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may create the level in the meantime. The
        // chmod that follows is needed because the umask can remove bits from the mode given to
        // mkdir.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
          return std::unexpected(PlatformError{IoError::last()});
        }
        ::chmod(it->c_str(), 0700);
      }
    }
  }
  return trimmed;
}

std::optional<std::int32_t> createMarker(const std::string& url) {
  const auto path = filePath(url);
  if (!path) return EINVAL;
  // O_EXCL makes the creation atomic. A marker that already exists counts as success below,
  // because its presence is all that matters.
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  const int error = errno;
  if (error == EEXIST) return std::nullopt;
  // Zero stands for "no error" in the other events, so a failure is never reported with that
  // value.
  if (error == 0) return EIO;
  return error;
}

}  // namespace velmora::mac
