/*
 * Lets the native app list its pending macOS notifications and report what became of each. Listing
 * first takes the state directory through a compatibility upgrade under locks, then turns the
 * discovered outbox records into a batch. An acknowledgement completes the event's pending claim
 * or, when none is pending, is compared with the outcome already on record. The entry points
 * ending in from_native_app prove the parent process first and then work on the lifecycle sessions
 * directory. The JSON writers shape the results for output.
 */
#include "monitoring/native_notifications.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "monitoring/lifecycle_admission.hpp"
#include "monitoring/lifecycle_session.hpp"
#include "monitoring/native_app_parent.hpp"
#include "monitoring/native_outbox_upgrade.hpp"
#include "monitoring/outbox_discovery.hpp"
#include "platform/wall_clock.hpp"
#include "record_files/lock_file.hpp"
#include "record_files/record_file.hpp"

namespace velmora::monitoring {
namespace {

using Outcome = NativeMacosLifecycleNotificationOutcome;
using Reason = NativeMacosLifecycleNotificationSuppressionReason;

// Creates the directory and requires a real directory there.
Status ensure_directory(const std::filesystem::path& dir, std::string_view unsafe_message) {
  TRY(record_files::create_directories(dir));
  struct stat st {};
  // Uses lstat, so a symbolic link is refused even when it points to a directory.
  if (::lstat(dir.c_str(), &st) != 0) return VelmoraError::io_last();
  if (!S_ISDIR(st.st_mode)) return VelmoraError::message(std::string(unsafe_message));
  return ok();
}

Status run_compatibility_upgrade(const std::filesystem::path& state_root, const rt::Interrupt& interrupt) {
  TRY(ensure_directory(state_root, "native macOS outbox compatibility upgrade state directory is unsafe"));
  const std::filesystem::path adapter_dir = adapter_delivery_directory(state_root);
  TRY(ensure_directory(adapter_dir, "native macOS outbox compatibility upgrade adapter directory is unsafe"));
  // The order is admission, channel, capacity. Code that takes more than one of these locks must
  // keep to it, or two processes could wait for each other. An early return through TRY releases
  // whatever is held, also in reverse order.
  platform::UniqueFd admission = TRY(lock_lifecycle_admission(adapter_dir, interrupt));
  platform::UniqueFd channel = TRY(record_files::acquire_lock(adapter_dir / ".adapter-native_macos.lock", interrupt));
  platform::UniqueFd capacity = TRY(lock_adapter_delivery_capacity(adapter_dir, interrupt));
  // Read only once the locks are held, so two runs cannot both find no marker and each make a
  // plan.
  auto marker = TRY(read_native_macos_outbox_compatibility_upgrade_marker(adapter_dir));
  if (!marker) {
    marker = TRY(planned_native_macos_outbox_compatibility_upgrade(state_root, adapter_dir));
    // The plan is stored before it is carried out. A run that breaks off while settling leaves a
    // planned marker behind, and the next run takes up that same plan instead of making a new one.
    TRY(write_native_macos_outbox_compatibility_upgrade_marker(adapter_dir, *marker));
  }
  if (marker->state == NativeMacosOutboxCompatibilityUpgradeState::Planned) {
    TRY(settle_planned_native_macos_outbox_compatibility_upgrade(state_root, adapter_dir, *marker));
    // Reached only after settling succeeded, so a completed marker means the work was done, and
    // later listings skip this block.
    TRY(write_native_macos_outbox_compatibility_upgrade_marker(adapter_dir, TRY(marker->complete())));
  }
  capacity.reset();  // released in the reverse order
  channel.reset();
  admission.reset();
  return ok();
}

// The reasons accepted from the app in an acknowledgement; any other reason is refused there.
bool is_app_reason(Reason reason) {
  return reason == Reason::PreferenceDisabled || reason == Reason::AuthorizationDenied ||
         reason == Reason::AuthorizationNotDetermined;
}

Status require_parent(std::string_view unavailable) {
  const pid_t parent = ::getppid();
  // getppid() can return 0, for instance when the parent lives outside this pid namespace, and
  // that is no process to examine.
  if (parent <= 0) return VelmoraError::message(std::string(unavailable));
  TRY(bind_native_app_parent_ownership(static_cast<std::uint32_t>(parent)));
  return ok();
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const NativeMacosLifecycleNotification& n) {
  out = nlohmann::ordered_json::object();
  out["schema_version"] = "velmora_lifecycle_event.v1";
  out["event_id"] = n.event_id;
  out["event_type"] = std::string(bridge::wire_name(n.event_type));
  out["level"] = std::string(bridge::wire_name(n.level));
  out["source"] = n.source;
  out["message"] = n.message;
  out["body"] = n.body;
  // Absent optional texts leave their key out instead of writing null; a text that is present but
  // empty is still written. The ordered object keeps the keys in the order of these assignments.
  if (n.project_name) out["project_name"] = *n.project_name;
  if (n.project_root) out["project_root"] = *n.project_root;
  if (n.application_name) out["application_name"] = *n.application_name;
  if (n.timestamp) out["timestamp"] = *n.timestamp;
  if (n.correlation_id) out["correlation_id"] = *n.correlation_id;
}

void to_json(nlohmann::ordered_json& out, const NativeMacosLifecycleNotificationBatch& batch) {
  out = nlohmann::ordered_json::object();
  out["schema_version"] = "velmora_native_macos_notification_batch.v1";
  // Made as an array explicitly, so an empty batch is written as [] and not as null.
  auto items = nlohmann::ordered_json::array();
  for (const auto& n : batch.notifications) items.push_back(n);
  out["notifications"] = std::move(items);
}

void to_json(nlohmann::ordered_json& out, const NativeMacosLifecycleNotificationAck& ack) {
  out = nlohmann::ordered_json::object();
  out["schema_version"] = "velmora_native_macos_notification_ack.v1";
  out["event_id"] = ack.event_id;
  out["outcome"] = std::string(wire_name(ack.outcome));
  // Unlike the optional texts of a notification, this key is always written, with null when there
  // is no reason.
  out["reason"] =
      ack.reason ? nlohmann::ordered_json(std::string(wire_name(*ack.reason))) : nlohmann::ordered_json(nullptr);
  out["changed"] = ack.changed;
}

Result<NativeMacosLifecycleNotification> native_macos_notification_from_record(AdapterDeliveryOutboxRecord record) {
  // Validation comes before anything is moved out of the record. The result below is filled by
  // position, so its order must follow the declaration of NativeMacosLifecycleNotification.
  TRY(record.validate(ChannelKind::NativeMacos));
  AdapterDeliveryOutboxPayload& p = record.payload;
  return NativeMacosLifecycleNotification{std::move(record.event_id),
                                          p.event_type,
                                          p.level,
                                          std::move(p.source),
                                          std::move(p.message),
                                          std::move(p.body),
                                          std::move(p.project_name),
                                          std::move(p.project_root),
                                          std::move(p.application_name),
                                          std::move(p.timestamp),
                                          std::move(p.correlation_id)};
}

Result<NativeMacosLifecycleNotificationBatch> list_native_macos_lifecycle_notifications_in_state_dir(
    const std::filesystem::path& state_root, const rt::Interrupt& interrupt) {
  TRY(run_compatibility_upgrade(state_root, interrupt));
  auto records =
      TRY(discover_adapter_delivery_outbox_records_for_channel(state_root, ChannelKind::NativeMacos, interrupt));
  NativeMacosLifecycleNotificationBatch batch;
  // One record that fails validation fails the whole listing; no partial batch is returned.
  for (auto& record : records)
    batch.notifications.push_back(TRY(native_macos_notification_from_record(std::move(record))));
  return batch;
}

Result<NativeMacosLifecycleNotificationAck> acknowledge_native_macos_lifecycle_notification_in_state_dir(
    const std::filesystem::path& state_root, std::string_view event_id, Outcome outcome, std::optional<Reason> reason,
    const rt::Interrupt& interrupt) {
  // Delivered must come without a reason, and any other outcome needs one of the app's reasons.
  // Delivered with PreferenceDisabled is refused, and so is another outcome with no reason. This
  // is settled before any state is touched.
  const bool pair_valid = outcome == Outcome::Delivered ? !reason.has_value() : (reason && is_app_reason(*reason));
  if (event_id.size() != 74 || !messaging::is_lifecycle_event_id(event_id) || !pair_valid) {
    return VelmoraError::message("native macOS notification acknowledgement is invalid");
  }
  NativeMacosLifecycleNotificationAck ack{std::string(event_id), outcome, reason, false};
  if (auto pending =
          TRY(AdapterDeliveryClaimGuard::acquire_pending(state_root, event_id, ChannelKind::NativeMacos, interrupt))) {
    // Completing uses up the guard, so it cannot be completed a second time through this object.
    TRY(std::move(pending->guard).complete(outcome, reason));
    const std::filesystem::path adapter_dir = adapter_delivery_directory(state_root);
    // Taken for the pruning, which expects its caller to hold the admission lock, and kept until
    // the function returns.
    const platform::UniqueFd lock = TRY(lock_lifecycle_admission(adapter_dir, interrupt));
    TRY(prune_lifecycle_notification_admissions_locked(state_root, platform::unix_time_millis()));
    ack.changed = true;
    return ack;
  }
  const std::filesystem::path adapter_dir = adapter_delivery_directory(state_root);
  const auto claim = TRY(
      read_adapter_delivery_claim_record(adapter_delivery_claim_path(adapter_dir, event_id, ChannelKind::NativeMacos),
                                         event_id, ChannelKind::NativeMacos));
  // Neither a pending delivery nor a claim record exists for this id, so there is nothing to
  // acknowledge.
  if (!claim) return VelmoraError::message("native macOS notification is not pending");
  // Makes a repeated acknowledgement harmless: sending Delivered twice gives changed true, then
  // changed false. A second one with a different outcome or reason is an error, and the recorded
  // result stays.
  if (claim->outcome != outcome || claim->reason != reason) {
    return VelmoraError::message("native macOS notification acknowledgement conflicts with its completed outcome");
  }
  return ack;
}

Result<NativeMacosLifecycleNotificationBatch> list_native_macos_lifecycle_notifications_from_native_app() {
  // Proven before the state directory is used, and again in each call, since listing and
  // acknowledging do not share a binding.
  TRY(require_parent("native macOS notification list parent is unavailable"));
  return list_native_macos_lifecycle_notifications_in_state_dir(lifecycle_sessions_directory());
}

Result<NativeMacosLifecycleNotificationAck> acknowledge_native_macos_lifecycle_notification_from_native_app(
    std::string_view event_id, Outcome outcome, std::optional<Reason> reason) {
  TRY(require_parent("native macOS notification acknowledgement parent is unavailable"));
  return acknowledge_native_macos_lifecycle_notification_in_state_dir(lifecycle_sessions_directory(), event_id, outcome,
                                                                      reason);
}

}  // namespace velmora::monitoring
