/*
 * Turns the store's view of local projects into the session snapshot to publish, and into a local
 * table that leads from a redacted id back to a project folder. Both results start from the same
 * grouping of discovered entries, with the selected application names applied first, and derive
 * ids and labels with the same helpers, so equal inputs give matching ids. In the snapshot each
 * instance is completed before the device-wide actions and summary, which are computed from the
 * finished instances. Nothing is kept between calls.
 */
#include "remote_control/device_snapshot_builder.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "overview/overview_process_grouping.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

const std::string kStart = "ide.start";
const std::string kStop = "ide.stop";
const std::string kRestart = "ide.restart";
const std::string kRefreshSnapshot = "device.refresh_snapshot";

// Failed and stopped both give false; makeSessionPublishRequest makes its own exception for a
// failed server that is still there.
bool isActiveStatus(ProjectRuntimeStatus status) {
  return status == ProjectRuntimeStatus::starting || status == ProjectRuntimeStatus::running ||
         status == ProjectRuntimeStatus::ready;
}

// Replaces the application name where the user's selection has one for the entry's id and
// otherwise keeps the discovered name. This has to happen before grouping, because lifecycle keys
// and redacted ids are later computed from the name in the group.
std::vector<IdeDiscoveryEntry> projectionIDEEntries(const std::vector<IdeDiscoveryEntry>& entries,
                                                    const std::map<std::string, std::string>& selected) {
  std::vector<IdeDiscoveryEntry> projected;
  projected.reserve(entries.size());
  for (const auto& entry : entries) {
    const auto name = selected.find(entry.id());
    projected.push_back(name == selected.end() ? entry : entry.withApplicationName(name->second));
  }
  return projected;
}

// The one route to groups for both the published snapshot and the local contexts; giving either
// its own grouping could make their ids drift apart.
std::vector<OverviewIDEGroup> orderedGroups(const std::vector<IdeDiscoveryEntry>& entries,
                                            const std::map<std::string, std::string>& selected,
                                            const std::optional<ProcessScanSnapshot>& snapshot) {
  return OverviewProcessGrouping(snapshot, projectionIDEEntries(entries, selected)).orderedIDEGroups();
}

// Only the lifecycle actions, once each, in their fixed order.
std::vector<std::string> normalizedLifecycleActionIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto* id : {&kStart, &kStop, &kRestart})
    if (std::ranges::find(ids, *id) != ids.end()) out.push_back(*id);
  return out;
}

std::string productLabel(const IdeDiscoveryEntry& entry) {
  return AccountDeviceSnapshotBuilder::safeLabel(OverviewProcessGrouping::displayProductName(entry.productName()),
                                                 AccountDeviceSnapshotBuilder::productFallback,
                                                 AccountDeviceSnapshotBuilder::labelLimit);
}

// The substitute is only for display. Lifecycle keys and redacted ids use the trimmed name even
// when it is empty, so replacing it earlier would change them.
std::string wireApplicationIdentity(std::string_view trimmedApplication) {
  return trimmedApplication.empty() ? AccountDeviceSnapshotBuilder::applicationFallback : std::string(trimmedApplication);
}

// Reads each instance's status back from its wire text, so it must run on finished instances.
// Instances that are all stopped give "available", whereas having no instances gives "no_ides".
std::string deviceSummary(bool active, const std::vector<AccountDeviceIDEInstance>& instances) {
  if (!active) return "inactive";
  if (instances.empty()) return "no_ides";
  const auto any = [&](ProjectRuntimeStatus wanted) {
    return std::ranges::any_of(instances, [&](const AccountDeviceIDEInstance& instance) {
      return projectRuntimeStatusFromAccountDeviceValue(instance.status) == wanted;
    });
  };
  // The order is the priority: one failed instance among several running ones makes the whole
  // device "failed", and "ready" shows only when nothing is failed, starting or running.
  for (const auto& [status, word] : {std::pair{ProjectRuntimeStatus::failed, "failed"},
                                     std::pair{ProjectRuntimeStatus::starting, "starting"},
                                     std::pair{ProjectRuntimeStatus::running, "running"},
                                     std::pair{ProjectRuntimeStatus::ready, "ready"}})
    if (any(status)) return word;
  return "available";
}

}  // namespace

AccountDeviceIDEInstance makeAccountDeviceIDEInstance(std::string id, std::string title, std::string product,
                                                      std::string applicationName,
                                                      std::optional<std::uint64_t> usedBytes,
                                                      ProjectRuntimeStatus projectRuntimeStatus,
                                                      std::optional<std::vector<std::string>> availableActionIDs,
                                                      std::optional<RemoteLifecycleStopIntent> stopIntent,
                                                      std::optional<std::string> titleSemantics) {
  // One runtime status feeds both `active` and `status`, so they agree on construction. A caller
  // that wants a different `active` has to overwrite it afterwards.
  return {.id = std::move(id),
          .title = std::move(title),
          .product = std::move(product),
          .applicationName = std::move(applicationName),
          .usedBytes = usedBytes,
          .active = isActiveStatus(projectRuntimeStatus),
          .status = std::string(rawValue(projectRuntimeStatus)),
          .availableActionIDs = std::move(availableActionIDs),
          .stopIntent = stopIntent,
          .titleSemantics = std::move(titleSemantics)};
}

// Builds instances in group order, then derives the device-wide fields from them. An inactive
// source still lists its instances, but each is stopped, inactive and without actions.
AccountDeviceSessionPublishRequest AccountDeviceSnapshotBuilder::makeSessionPublishRequest(
    const AccountDeviceSnapshotSource& source) {
  AccountDeviceSessionPublishRequest request;
  request.deviceID = source.deviceID;
  request.active = source.active;
  request.displayName = safeLabel(source.displayName, deviceLabelFallback, labelLimit);
  for (const auto& group :
       orderedGroups(source.discoveredIDEEntries, source.selectedApplicationNamesByIDEID, source.processSnapshot)) {
    const auto& entry = group.ide;
    // The trimmed name is used for the key, the id and the label alike, so stray spaces around it
    // do not split one application into two.
    const std::string application(text::trim(entry.applicationName()));
    const auto key = OverviewProcessGrouping::lifecycleKey(entry.projectRoot(), application);
    const auto known = source.projectRuntimeStatuses.find(key);
    // A project with no remembered status counts as stopped.
    auto status = known == source.projectRuntimeStatuses.end() ? ProjectRuntimeStatus::stopped : known->second;
    std::vector<std::string> actions;
    if (source.active) {
      // Normalizing also lets the start-only test below compare whole lists: a list with
      // "ide.start" twice becomes a single entry and still matches.
      if (const auto offered = source.availableActionIDsByLifecycleKey.find(key);
          offered != source.availableActionIDsByLifecycleKey.end())
        actions = normalizedLifecycleActionIDs(offered->second);
    }
    const bool hasServer = !group.servers.empty();
    // A start-only instance without a server is stopped whatever failure was remembered.
    if (!source.active || (!hasServer && actions == std::vector<std::string>{kStart}))
      status = ProjectRuntimeStatus::stopped;
    std::optional<RemoteLifecycleStopIntent> stopIntent;
    // A stop intent is attached only if the stop action survived the steps above, so an inactive
    // Mac publishes none even when the source holds one.
    if (std::ranges::find(actions, kStop) != actions.end()) {
      if (const auto intent = source.stopIntentsByLifecycleKey.find(key); intent != source.stopIntentsByLifecycleKey.end())
        stopIntent = intent->second;
    }
    std::optional<std::uint64_t> usedBytes;
    // A size above the limit is left out rather than cut down to it; a size equal to the limit is
    // kept.
    if (const auto& usage = entry.fields().diskUsage; usage && usage->usedBytes <= AccountDeviceIDEInstance::maximumUsedBytes)
      usedBytes = usage->usedBytes;
    // `actions` is moved away here, so the status and stop intent that depend on it must be
    // settled before. The list is passed even when empty, which the device-wide loop below relies
    // on. Every instance gets the same title semantics value, the one fallbackRequest demands of
    // all instances before it drops that field.
    auto instance = makeAccountDeviceIDEInstance(
        redactedIDEInstanceID(entry.projectRoot(), application),
        instanceTitle(entry, source.customDisplayNamesByIDEID), productLabel(entry), wireApplicationIdentity(application),
        usedBytes, status, std::move(actions), stopIntent, AccountDeviceIDEInstance::customOrFallbackTitleSemantics);
    // A failed server that still runs counts as active; nothing counts on an inactive Mac.
    instance.active = source.active && (isActiveStatus(status) || (status == ProjectRuntimeStatus::failed && hasServer));
    request.ideInstances.push_back(std::move(instance));
  }
  // Refresh comes first and is offered whatever the state, even on an inactive Mac or with no
  // instances.
  request.allowedActionIDs.push_back(kRefreshSnapshot);
  // Collects the union of the instances' actions in fixed order. If one offers stop and restart
  // and another offers start, the list reads refresh, start, stop, restart. The unchecked
  // dereference holds because each instance above was built with a list.
  for (const auto* id : {&kStart, &kStop, &kRestart}) {
    if (std::ranges::any_of(request.ideInstances, [&](const AccountDeviceIDEInstance& instance) {
          return std::ranges::find(*instance.availableActionIDs, *id) != instance.availableActionIDs->end();
        }))
      request.allowedActionIDs.push_back(*id);
  }
  request.status = AccountDeviceStatus{deviceSummary(source.active, request.ideInstances)};
  request.capturedAt = rfc3339String(source.capturedAt);
  return request;
}

// Takes the same entries, selections and process snapshot as the publish path; with different
// ones, an id received from another device may find no context.
std::map<std::string, AccountDeviceLocalIDEContext> AccountDeviceSnapshotBuilder::makeLocalIDEContexts(
    const std::vector<IdeDiscoveryEntry>& discoveredIDEEntries,
    const std::map<std::string, std::string>& selectedApplicationNamesByIDEID,
    const std::map<std::string, std::string>& customDisplayNamesByIDEID,
    const std::optional<ProcessScanSnapshot>& processSnapshot) {
  std::map<std::string, AccountDeviceLocalIDEContext> contexts;
  for (const auto& group : orderedGroups(discoveredIDEEntries, selectedApplicationNamesByIDEID, processSnapshot)) {
    const auto& entry = group.ide;
    const std::string root(text::trim(entry.projectRoot()));
    // A group without a root has no folder to lead back to, so it gets no context, though the
    // snapshot still includes it.
    if (root.empty()) continue;
    const std::string application(text::trim(entry.applicationName()));
    // The id is computed from the root as discovered, exactly as in the published snapshot, while
    // the stored root is the trimmed one. Passing the trimmed root to the id as well could break
    // the match.
    AccountDeviceLocalIDEContext context{.id = redactedIDEInstanceID(entry.projectRoot(), application),
                                         .title = instanceTitle(entry, customDisplayNamesByIDEID),
                                         .product = productLabel(entry),
                                         .applicationName = wireApplicationIdentity(application),
                                         .projectRoot = root};
    // Two groups of one root and Application share an id: the first one stays.
    contexts.emplace(context.id, std::move(context));
  }
  return contexts;
}

std::string AccountDeviceSnapshotBuilder::rfc3339String(AccountInstant at) {
  // Rounds down at both steps, so the remainder stays between 0 and 999 even before 1970: -250 ms
  // becomes second -1 plus 750 ms, written as 1969-12-31T23:59:59.750Z. Plain truncation would
  // leave a negative remainder there.
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(at);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(millis);
  const std::time_t time = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(seconds));
  std::tm utc{};
  // The reentrant call fills a local struct, so concurrent callers do not share a buffer.
  gmtime_r(&time, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[48];
  // strftime has no field for milliseconds, so they are added here, padded to three digits: 7 ms
  // is written as ".007Z", not ".7Z".
  std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>((millis - seconds).count()));
  return out;
}

}  // namespace velmora::mac
