/*
 * Sends the due lifecycle notifications of the remote channels, one channel after another, then
 * lets the router drain its generic ones, and gathers both in one report. Within a channel the
 * calling thread sends while a Settler thread completes the guards of messages already sent.
 * Delivered counts therefore reach the report only when a lease ends and its Settler has been
 * joined. Trouble with a single record is counted in the report, whereas a failing discovery,
 * admission lock or prune is returned as an error. The entry point for the native app checks its
 * parent process before any of this.
 */
#include "monitoring/notification_drain.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <variant>

#include <nlohmann/json.hpp>

#include "monitoring/adapter_claims.hpp"
#include "monitoring/lifecycle_admission.hpp"
#include "monitoring/lifecycle_session.hpp"
#include "monitoring/native_app_parent.hpp"
#include "monitoring/outbox_discovery.hpp"
#include "platform/wall_clock.hpp"
#include "rt/bounded_queue.hpp"
#include "rt/task.hpp"

namespace velmora::monitoring {
namespace {

using messaging::ChannelKind;

// Saturates at the maximum instead of wrapping to 0, so a counter never falls back.
std::uint64_t plus_one(std::uint64_t value) { return value == UINT64_MAX ? value : value + 1; }

// Gives null for a channel without an entry, such as native_macos; the record_ methods then leave
// the report unchanged.
NotificationAdapterDrainOutcomeReport* entry_of(LifecycleNotificationAdapterDrainReport& report, ChannelKind channel) {
  for (auto& entry : report.adapters) {
    if (entry.adapter == messaging::wire_name(channel)) return &entry;
  }
  return nullptr;
}

// The same channels as in new_report(). One added only here would be drained and counted in the
// totals but would have no entry of its own.
constexpr ChannelKind kRemote[] = {ChannelKind::Telegram, ChannelKind::Webex, ChannelKind::Teams};

// A lease on a channel is given up after this long, before the next record, and taken again after
// a pause longer than the 50 ms in which other processes waiting for that lock try again.
constexpr auto kLeaseBudget = std::chrono::seconds(2);
constexpr auto kLeaseBreak = std::chrono::milliseconds(60);

// Completes the guards of one lease on a thread of its own, in the order they are handed over,
// while the drain sends the next record: each claim is written and flushed and only then its
// record removed, exactly as an inline completion does, but the file work no longer waits in line
// with the sends. Without a thread the completions run inline.
class Settler {
 public:
  // Counts commits only; a suppressed guard changes neither number.
  struct Counts {
    std::uint64_t committed = 0;
    std::uint64_t failed = 0;
  };

  // The thread may run before task_ is filled, which is fine because run() uses only the queue and
  // the counters, and those are built before this body starts.
  Settler() {
    if (auto task = rt::Task::spawn("outbox-settle", [this](std::stop_token) { run(); }))
      task_.emplace(std::move(*task));
  }
  // Joins the thread on any way out, so it cannot outlive the members it uses and no queued guard
  // is left behind.
  ~Settler() { (void)finish(); }
  // The thread holds this object's address, so the object must stay where it was built.
  Settler(const Settler&) = delete;
  Settler& operator=(const Settler&) = delete;

  void commit(AdapterDeliveryClaimGuard guard) { hand({std::move(guard), true}); }
  void suppress(AdapterDeliveryClaimGuard guard) { hand({std::move(guard), false}); }

  // Waits until every guard handed over is completed; the outcomes of the commits.
  Counts finish() {
    // Closing the queue comes before the join because run() waits without a deadline and would
    // otherwise never end. The counters are read after the join and are final. A second call finds
    // no task and returns the same numbers.
    if (task_) {
      queue_.close_senders();
      (void)task_->join();
      task_.reset();
    }
    return Counts{committed_.load(), failed_.load()};
  }

 private:
  // The flag picks the ending: true commits the guard, false suppresses it.
  struct Job {
    AdapterDeliveryClaimGuard guard;
    bool deliver;
  };

  void hand(Job job) {
    if (task_) {
      queue_.try_push(std::move(job));  // unbounded and open until finish(): always queued
      return;
    }
    complete(std::move(job));
  }

  void run() {
    for (;;) {
      // Takes no interrupt on purpose: messages already sent must still get their claims when the
      // drain itself is interrupted. Anything other than a job ends the loop.
      auto next = queue_.pop(rt::Deadline::never(), rt::Interrupt::none());
      auto* job = std::get_if<Job>(&next);
      if (job == nullptr) return;
      complete(std::move(*job));
    }
  }

  // A failed commit means that the message went out but its completion did not succeed, so it is
  // reported as failed and not as delivered. The result of a suppression is ignored.
  void complete(Job job) {
    if (!job.deliver) {
      (void)std::move(job.guard).suppress();
    } else if (std::move(job.guard).commit()) {
      ++committed_;
    } else {
      ++failed_;
    }
  }

  // The queue and counters are declared before task_, so they exist before the thread starts and
  // are destroyed after the task.
  rt::BoundedQueue<Job> queue_{0};
  std::atomic<std::uint64_t> committed_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::optional<rt::Task> task_;
};

// One channel's due records, in discovery order, under leases of the channel's lock.
void drain_channel(const messaging::NotificationRouter& router, const config::AppConfig& config,
                   const std::filesystem::path& state_root, ChannelKind channel, bool channel_enabled,
                   std::span<const AdapterDeliveryOutboxRecord* const> records,
                   LifecycleNotificationAdapterDrainReport& report, const rt::Interrupt& interrupt) {
  // Lease and settler exist together or not at all. The settler is declared second and so
  // destroyed first, which means its remaining guards are completed while the channel lock is
  // still held.
  std::optional<AdapterDeliveryChannelLease> lease;
  std::optional<Settler> settler;
  // The settler must finish before the lease is reset; otherwise guards would be completed after
  // another process could have taken the channel. Its counts are added to the report at this
  // point.
  const auto end_lease = [&] {
    if (settler) {
      const auto counts = settler->finish();
      for (std::uint64_t i = 0; i < counts.committed; ++i) {
        report.delivered = plus_one(report.delivered);
        report.record_lifecycle_delivered(channel);
      }
      for (std::uint64_t i = 0; i < counts.failed; ++i) {
        report.failed = plus_one(report.failed);
        report.record_lifecycle_failed(channel);
      }
      settler.reset();
    }
    lease.reset();
  };
  for (const AdapterDeliveryOutboxRecord* record : records) {
    // Counted before anything is decided, so inspected can exceed the other counts together: of
    // five records with one held by another process, four at most appear as delivered, skipped or
    // failed.
    report.inspected = plus_one(report.inspected);
    report.record_lifecycle_inspected(channel);
    std::optional<std::filesystem::path> root;
    if (record->payload.project_root) root = std::filesystem::path(*record->payload.project_root);
    // Both the channel and the record's project must allow delivery. A record without a project
    // root is asked about with an empty root.
    const bool deliver = channel_enabled && config.monitoring.notification_delivery_enabled_for_project_root(root);

    // The budget is checked between records, so a send is never cut short: one that starts at 1.9
    // s and takes 5 s keeps the lease for 6.9 s, and the break follows before the next record.
    if (lease && lease->held_for() >= kLeaseBudget) {
      end_lease();
      (void)rt::sleep_until(rt::Deadline::after(kLeaseBreak), interrupt);
    }
    // Starts as a success holding no record. A failed acquire replaces it with the error, so it
    // counts against this record alone, and the next record tries to take the lease again.
    Result<std::optional<AdapterDeliveryClaimGuard::Pending>> pending =
        std::optional<AdapterDeliveryClaimGuard::Pending>{};
    if (!lease) {
      if (auto acquired = AdapterDeliveryChannelLease::acquire(state_root, channel, interrupt)) {
        lease.emplace(std::move(*acquired));
        settler.emplace();
      } else {
        pending = acquired.error();
      }
    }
    if (lease) pending = lease->acquire_pending(record->event_id);

    // A record that is switched off is settled as suppressed, so it does not wait to be sent when
    // the channel is enabled later. It counts as skipped whether or not its guard was obtained.
    if (!deliver) {
      if (pending && *pending) settler->suppress(std::move((*pending)->guard));
      report.skipped_by_current_config = plus_one(report.skipped_by_current_config);
      report.record_lifecycle_suppressed(channel);
      continue;
    }
    if (!pending) {
      report.failed = plus_one(report.failed);
      report.record_lifecycle_failed(channel);
      continue;
    }
    if (!*pending) continue;  // held or settled by another process
    auto& [guard, pending_record, message] = **pending;
    Status sent = ok();
    // Only lifecycle events may take this direct path. A message that fails the check is handled
    // like a failed send and is rescheduled too.
    if (auto canonical_message = messaging::canonical(message); !canonical_message) {
      sent = canonical_message.error();
    } else if (!canonical_message->event_id.is_lifecycle()) {
      sent = VelmoraError::message("direct notification adapter delivery requires a lifecycle event");
    } else {
      sent = router.send_to_channel(channel, message);
    }
    if (sent) {
      // Nothing is counted yet; end_lease adds this record as delivered or failed once the settler
      // knows how the commit went.
      settler->commit(std::move(guard));
      continue;
    }
    // Only a delivery error can carry the wait requested by the service; for other errors it stays
    // empty. The reschedule runs on this thread under the lease, and the record counts as failed
    // whatever its result.
    std::optional<std::uint64_t> retry_after;
    if (const auto* delivery = sent.error().as<VelmoraError::NotificationDelivery>()) {
      retry_after = delivery->retry_after_millis;
    }
    (void)std::move(guard).reschedule(pending_record, platform::unix_time_millis(), retry_after);
    report.failed = plus_one(report.failed);
    report.record_lifecycle_failed(channel);
  }
  // Without this call the commits of the last lease would be missing from the report.
  end_lease();
}

}  // namespace

// Every remote channel gets an entry with zero counts from the start, so it appears in the output
// even when it had no records.
LifecycleNotificationAdapterDrainReport LifecycleNotificationAdapterDrainReport::new_report() {
  LifecycleNotificationAdapterDrainReport report;
  for (const ChannelKind channel : {ChannelKind::Telegram, ChannelKind::Webex, ChannelKind::Teams}) {
    NotificationAdapterDrainOutcomeReport entry;
    entry.adapter = std::string(messaging::wire_name(channel));
    report.adapters.push_back(std::move(entry));
  }
  return report;
}

void LifecycleNotificationAdapterDrainReport::record_lifecycle_inspected(ChannelKind channel) {
  if (auto* entry = entry_of(*this, channel)) entry->lifecycle_inspected = plus_one(entry->lifecycle_inspected);
}
void LifecycleNotificationAdapterDrainReport::record_lifecycle_delivered(ChannelKind channel) {
  if (auto* entry = entry_of(*this, channel)) entry->lifecycle_delivered = plus_one(entry->lifecycle_delivered);
}
void LifecycleNotificationAdapterDrainReport::record_lifecycle_suppressed(ChannelKind channel) {
  if (auto* entry = entry_of(*this, channel)) entry->lifecycle_suppressed = plus_one(entry->lifecycle_suppressed);
}
void LifecycleNotificationAdapterDrainReport::record_lifecycle_failed(ChannelKind channel) {
  if (auto* entry = entry_of(*this, channel)) entry->lifecycle_failed = plus_one(entry->lifecycle_failed);
}

// Sets the generic counters instead of adding to them, so it must run before any separate
// increment. The totals are copied as given, and a channel that is absent from the generic report
// gets zeros.
void LifecycleNotificationAdapterDrainReport::record_generic(const messaging::GenericNotificationDrainReport& generic) {
  generic_inspected = generic.totals.inspected;
  generic_delivered = generic.totals.delivered;
  generic_suppressed = generic.totals.suppressed;
  generic_busy = generic.totals.busy;
  generic_failed = generic.totals.failed;
  for (auto& entry : adapters) {
    const auto channel = messaging::channel_kind_from_wire(entry.adapter);
    const auto found = channel ? generic.adapters.find(*channel) : generic.adapters.end();
    const messaging::GenericAdapterDrainCounts counts =
        found != generic.adapters.end() ? found->second : messaging::GenericAdapterDrainCounts{};
    entry.generic_inspected = counts.inspected;
    entry.generic_delivered = counts.delivered;
    entry.generic_suppressed = counts.suppressed;
    entry.generic_busy = counts.busy;
    entry.generic_failed = counts.failed;
  }
}

// The ordered JSON type keeps insertion order, so the order of these lines is the order of the
// keys in the output.
void to_json(nlohmann::ordered_json& out, const LifecycleNotificationAdapterDrainReport& report) {
  out = nlohmann::ordered_json::object();
  out["schema_version"] = report.schema_version;
  out["inspected"] = report.inspected;
  out["delivered"] = report.delivered;
  out["skipped_by_current_config"] = report.skipped_by_current_config;
  out["failed"] = report.failed;
  out["generic_inspected"] = report.generic_inspected;
  out["generic_delivered"] = report.generic_delivered;
  out["generic_suppressed"] = report.generic_suppressed;
  out["generic_busy"] = report.generic_busy;
  out["generic_failed"] = report.generic_failed;
  auto adapters = nlohmann::ordered_json::array();
  for (const auto& entry : report.adapters) {
    nlohmann::ordered_json item;
    item["adapter"] = entry.adapter;
    item["lifecycle_inspected"] = entry.lifecycle_inspected;
    item["lifecycle_delivered"] = entry.lifecycle_delivered;
    item["lifecycle_suppressed"] = entry.lifecycle_suppressed;
    item["lifecycle_failed"] = entry.lifecycle_failed;
    item["generic_inspected"] = entry.generic_inspected;
    item["generic_delivered"] = entry.generic_delivered;
    item["generic_suppressed"] = entry.generic_suppressed;
    item["generic_busy"] = entry.generic_busy;
    item["generic_failed"] = entry.generic_failed;
    adapters.push_back(std::move(item));
  }
  out["adapters"] = std::move(adapters);
}

Result<LifecycleNotificationAdapterDrainReport> drain_lifecycle_notification_adapter_outbox_in_state_dir(
    const messaging::NotificationRouter& router, const config::AppConfig& config,
    const std::filesystem::path& state_root, const rt::Interrupt& interrupt) {
  LifecycleNotificationAdapterDrainReport report = LifecycleNotificationAdapterDrainReport::new_report();
  const std::vector<ChannelKind> enabled = router.enabled_channels();
  // Each remote channel gets its own places in the discovery, so the app's unacknowledged native
  // records (or another channel's backlog) never hide a channel's due records.
  const auto records = TRY(discover_adapter_delivery_outbox_records_for_each_channel(state_root, kRemote, interrupt));
  // Disabled channels are visited as well, because their due records have to be suppressed. The
  // collected pointers refer into the records vector, which must stay unchanged until
  // drain_channel returns.
  for (const ChannelKind channel : kRemote) {
    std::vector<const AdapterDeliveryOutboxRecord*> own;
    for (const auto& record : records)
      if (messaging::channel_kind_from_wire(record.adapter) == channel) own.push_back(&record);
    const bool channel_enabled = std::find(enabled.begin(), enabled.end(), channel) != enabled.end();
    drain_channel(router, config, state_root, channel, channel_enabled, own, report, interrupt);
  }
  const std::filesystem::path adapter_dir = adapter_delivery_directory(state_root);
  struct stat st {};
  // Without an adapter directory there are no admissions to prune, and no lock is attempted.
  // Otherwise the descriptor holds the admission lock until the block ends, covering the whole
  // prune.
  if (::stat(adapter_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    const platform::UniqueFd lock = TRY(lock_lifecycle_admission(adapter_dir, interrupt));
    TRY(prune_lifecycle_notification_admissions_locked(state_root, platform::unix_time_millis()));
  }
  return report;
}

Result<LifecycleNotificationAdapterDrainReport> drain_with_router(const messaging::NotificationRouter& router,
                                                                  const config::AppConfig& config,
                                                                  const std::filesystem::path& state_root,
                                                                  const rt::Interrupt& interrupt) {
  auto lifecycle = drain_lifecycle_notification_adapter_outbox_in_state_dir(router, config, state_root, interrupt);
  // The generic drain runs before the lifecycle result is examined, so a lifecycle error does not
  // hold generic messages back. If the generic drain itself fails, the report shows one generic
  // failure and zeros for the rest.
  auto generic = router.drain_pending();
  if (!lifecycle) return lifecycle.error();
  if (generic) {
    lifecycle->record_generic(*generic);
  } else {
    lifecycle->generic_failed = plus_one(lifecycle->generic_failed);
  }
  return lifecycle;
}

Result<LifecycleNotificationAdapterDrainReport> drain_lifecycle_notification_adapter_outbox_from_native_app(
    const config::AppConfig& config, const rt::Interrupt& interrupt) {
  const pid_t parent = ::getppid();
  // Rejecting zero and negative values also keeps the cast to an unsigned id below meaningful. If
  // the real parent has exited, getppid() names the process that adopted this one, and the
  // validation then judges that process.
  if (parent <= 0) return VelmoraError::message("lifecycle notification outbox drain parent is unavailable");
  TRY(validate_native_app_parent(static_cast<std::uint32_t>(parent)));
  const messaging::NotificationRouter router = TRY(messaging::NotificationRouter::from_config(config.notifications));
  return drain_with_router(router, config, lifecycle_sessions_directory(), interrupt);
}

}  // namespace velmora::monitoring
