/*
 * Turns account device records into the plain values the devices page draws. A card first settles
 * its connection status from the session's receipt time, and that status then decides whether its
 * projects show their own status words or one shared override. Sections and counts are derived
 * last from the finished project list, so they agree with the rows. The current time is passed in,
 * so all cards of one page are judged against the same instant.
 */
#include "devices_page/device_presentation.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "account_devices/device_transfer_identity.hpp"
#include "engine_client/ide_discovery_disk_usage.hpp"
#include "overview/project_runtime_status.hpp"
#include "remote_control/device_session_wire.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

using Status = AccountDeviceProjectPresentationStatus;
using Connection = AccountDeviceConnectionPresentationStatus;

std::string_view rawValue(Connection status) {
  switch (status) {
    case Connection::active: return "active";
    case Connection::inactive: return "inactive";
    case Connection::stale: return "stale";
    case Connection::offline: return "offline";
  }
  return "offline";
}

std::string_view displayName(Connection status) {
  switch (status) {
    case Connection::active: return "Active";
    case Connection::inactive: return "Inactive";
    case Connection::stale: return "Snapshot stale";
    case Connection::offline: return "Offline";
  }
  return "Offline";
}

AccountDevicePresentationTone tone(Connection status) {
  return status == Connection::active ? AccountDevicePresentationTone::success : AccountDevicePresentationTone::neutral;
}

namespace {

std::string titleCased(const std::string& text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  // With no break iterator given, ICU uses its standard title-case iterator. The root locale keeps
  // the result independent of the user's language. Letters after the first are lowered, so
  // "PAUSED" becomes "Paused".
  unicode.toTitle(nullptr, icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace

Status Status::fromAccountDeviceValue(std::string_view value) {
  // Runtime words are tried first so that they become fixed kinds with their own tone and summary
  // position, instead of free text.
  if (const auto runtime = projectRuntimeStatusFromAccountDeviceValue(value)) {
    switch (*runtime) {
      case ProjectRuntimeStatus::stopped: return of(Kind::stopped);
      case ProjectRuntimeStatus::starting: return of(Kind::starting);
      case ProjectRuntimeStatus::running: return of(Kind::running);
      case ProjectRuntimeStatus::ready: return of(Kind::ready);
      case ProjectRuntimeStatus::failed: return of(Kind::failed);
    }
  }
  std::string spaced(text::trim(value));
  // Separators become spaces before the split, so runs of them collapse: "paused__by-user" turns
  // into "paused  by user" and ends as "Paused By User".
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  std::string words;
  std::string_view rest = spaced;
  while (true) {
    rest = text::trim_start(rest);
    if (rest.empty()) break;
    // A word ends where trimming the remainder would shorten it, so the split follows the same
    // idea of whitespace as text::trim_start. For "by user" the end stops at 2. The remainder
    // starts with a non-space here, so each pass consumes at least one character and the loop
    // ends.
    std::size_t end = 0;
    while (end < rest.size() && text::trim_start(rest.substr(end)).size() == rest.size() - end) ++end;
    if (!words.empty()) words += ' ';
    words += rest.substr(0, end);
    rest = rest.substr(end);
  }
  // A value made only of separators leaves no words and counts as unknown, not as an other status
  // with empty text.
  if (words.empty()) return of(Kind::unknown);
  return other(titleCased(words));
}

std::string Status::displayName() const {
  switch (kind) {
    case Kind::stopped: return "Stopped";
    case Kind::starting: return "Starting";
    case Kind::running: return "Running";
    case Kind::ready: return "Ready";
    case Kind::failed: return "Failed";
    case Kind::inactive: return "Inactive";
    case Kind::stale: return "Stale";
    case Kind::unknown: return "Unknown";
    case Kind::other: return text;
  }
  return text;
}

AccountDevicePresentationTone Status::tone() const {
  switch (kind) {
    case Kind::starting:
    case Kind::running: return AccountDevicePresentationTone::warning;
    case Kind::ready: return AccountDevicePresentationTone::success;
    case Kind::failed: return AccountDevicePresentationTone::failure;
    // Covers stopped, inactive, stale and unknown, and also other, whose free text carries no
    // meaning a tone could be chosen from.
    default: return AccountDevicePresentationTone::neutral;
  }
}

// Kind::other is absent because its text varies; summaries append those statuses themselves. The
// list is built once on the first call, so the returned reference stays valid.
const std::vector<Status>& Status::knownSummaryOrder() {
  static const std::vector<Status> order = {of(Kind::running), of(Kind::ready),    of(Kind::starting),
                                            of(Kind::failed),  of(Kind::stopped),  of(Kind::inactive),
                                            of(Kind::stale),   of(Kind::unknown)};
  return order;
}

std::optional<std::string> AccountDeviceProjectPresentation::sizeLabel() const {
  // Only a missing size suppresses the label; a reported zero is still formatted.
  if (!source.usedBytes) return std::nullopt;
  return IdeDiscoveryDiskUsage::storageSizeLabel(*source.usedBytes);
}

AccountDeviceProjectSummary AccountDeviceProjectSummary::make(const std::vector<AccountDeviceProjectPresentation>& projects) {
  AccountDeviceProjectSummary summary;
  summary.total = static_cast<int>(projects.size());
  for (const auto& project : projects) {
    // This test must come before the increment below, which inserts the status into the map. Two
    // projects with the other status "Paused" thus give one entry in the order list and a count of
    // 2.
    if (project.status.kind == Status::Kind::other && !summary.counts.contains(project.status))
      summary.additionalStatusOrder.push_back(project.status);
    ++summary.counts[project.status];
  }
  return summary;
}

int AccountDeviceProjectSummary::count(const Status& status) const {
  // Looks up with find because indexing would insert a zero entry, which a const method cannot do.
  const auto found = counts.find(status);
  return found == counts.end() ? 0 : found->second;
}

std::vector<AccountDeviceProjectStatusCount> AccountDeviceProjectSummary::nonzeroStatusCounts() const {
  std::vector<AccountDeviceProjectStatusCount> out;
  for (const auto* list : {&Status::knownSummaryOrder(), &additionalStatusOrder}) {
    for (const auto& status : *list)
      if (const int n = count(status); n > 0) out.push_back({status, n});
  }
  return out;
}

// Example: running 2, ready 1, "Paused" 1 and "Syncing" 3 with a maximum of 2. The entries become
// running 2, ready 1, Other 4; the first two are visible and the remainder is 4, a number of
// projects and not of statuses.
AccountDeviceProjectSummary::Bounded AccountDeviceProjectSummary::boundedStatusCounts(int maximumVisibleCount) const {
  std::vector<AccountDeviceProjectStatusCount> entries;
  for (const auto& status : Status::knownSummaryOrder())
    if (const int n = count(status); n > 0) entries.push_back({status, n});
  int others = 0;
  for (const auto& status : additionalStatusOrder) others += count(status);
  // Even a single other status is shown as "Other" here, losing its own text, whereas
  // nonzeroStatusCounts keeps it.
  if (others >= 1) entries.push_back({Status::other("Other"), others});
  Bounded bounded;
  // A negative maximum is raised to 0 before the conversion, which would otherwise wrap it to a
  // huge unsigned value and show everything. The minimum keeps the iterator arithmetic below
  // inside the list.
  const auto shown = std::min(entries.size(), static_cast<std::size_t>(std::max(maximumVisibleCount, 0)));
  bounded.visible.assign(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(shown));
  for (std::size_t i = shown; i < entries.size(); ++i) bounded.remainingProjectCount += entries[i].count;
  return bounded;
}

Connection AccountDevicePresentation::connectionStatusFor(const std::optional<AccountDeviceSession>& session,
                                                       AccountInstant now) {
  if (!session) return Connection::offline;
  const auto received = AccountDeviceServerTimestamp::date(session->receivedAt);
  if (!received) return Connection::stale;
  const auto age = now - *received;
  // Both bounds are inclusive. A negative age means the receipt time lies ahead of this clock: 3
  // seconds ahead gives -3 and is accepted, while 6 seconds ahead or 91 seconds old is stale,
  // whatever the active flag says.
  if (age >= -std::chrono::seconds(5) && age <= std::chrono::seconds(90))
    return session->active ? Connection::active : Connection::inactive;
  return Connection::stale;
}

// Groups projects by product name without regard to case. Sections keep the order in which
// products first appear, and the first spelling met becomes the visible name: "Studio" followed by
// " studio" gives one section called "Studio".
std::vector<AccountDeviceProjectSection> AccountDevicePresentation::projectSectionsFor(
    const std::vector<AccountDeviceProjectPresentation>& projects) {
  std::vector<AccountDeviceProjectSection> sections;
  std::map<std::string, std::size_t> indexByKey;
  for (const auto& project : projects) {
    std::string name(text::trim(project.source.product));
    if (name.empty()) name = "Zedorizid";
    std::string key = unicode::lowercased(name);
    if (const auto found = indexByKey.find(key); found != indexByKey.end()) {
      sections[found->second].projects.push_back(project);
      continue;
    }
    // The map stores a position rather than a pointer, since growing the vector may move its
    // elements. The position must be taken before the push, and the key is copied here because the
    // next line moves it away.
    indexByKey.emplace(key, sections.size());
    sections.push_back({std::move(key), std::move(name), {project}});
  }
  return sections;
}

AccountDevicePresentation AccountDevicePresentation::make(const AccountDevice& device,
                                                          const std::optional<std::string>& currentDeviceID,
                                                          AccountInstant now) {
  AccountDevicePresentation out;
  out.source = device;
  const std::string_view name = text::trim(device.displayName);
  out.displayName = name.empty() ? "Unnamed device" : std::string(name);
  // Either the record's own flag or an id match is enough; ids are compared without regard to
  // case.
  out.isCurrent = device.current || (currentDeviceID && unicode::caseInsensitiveEqual(*currentDeviceID, device.id));
  const std::string platform(text::trim(device.platform));
  const std::string lower = unicode::lowercased(platform);
  // The Mac test accepts the letters anywhere in the word, but the Windows test needs the whole
  // word. A platform of "Windows 11" is therefore not treated as Windows: it is displayed as it
  // stands and gets the desktop computer image.
  out.isMacPlatform = lower.find("mac") != std::string::npos;
  out.isWindowsPlatform = lower == "windows";
  if (platform.empty()) {
    out.platformDisplayName = "Unknown platform";
  } else if (out.isMacPlatform) {
    out.platformDisplayName = "macOS";
  } else if (out.isWindowsPlatform) {
    out.platformDisplayName = "Windows";
    // The snapshot's system name replaces the plain "Windows" only when it is not blank, has at
    // most 80 characters and begins with "windows" in any case. Otherwise the general name stays.
    if (device.session && device.session->snapshotV1 && device.session->snapshotV1->osName) {
      const std::string_view os = text::trim(*device.session->snapshotV1->osName);
      if (!os.empty() && unicode::characterCount(os) <= 80 && unicode::lowercased(os).starts_with("windows"))
        out.platformDisplayName = std::string(os);
    }
  } else {
    out.platformDisplayName = platform;
  }
  out.platformSystemImageName = out.isWindowsPlatform ? "pc" : "desktopcomputer";
  out.applicationVersion = AccountDeviceApplicationVersionPresentation::make(device.appVersion);
  // Must be set before the project loop, which switches on it.
  out.connectionStatus = connectionStatusFor(device.session, now);
  out.lastSeenAt = AccountDeviceServerTimestamp::date(device.lastSeenAt);
  if (device.session) {
    for (const auto& instance : device.session->ideInstances) {
      Status status;
      // Only an active connection lets an instance's own word through; a project last reported as
      // "running" on a stale device reads as stale. The offline case does not arise here, because
      // connectionStatusFor returns it only when there is no session.
      switch (out.connectionStatus) {
        case Connection::inactive:
        case Connection::offline: status = Status::of(Status::Kind::inactive); break;
        case Connection::stale: status = Status::of(Status::Kind::stale); break;
        case Connection::active: status = Status::fromAccountDeviceValue(instance.status); break;
      }
      out.projects.push_back({instance, std::move(status)});
    }
  }
  out.projectSections = projectSectionsFor(out.projects);
  out.projectSummary = AccountDeviceProjectSummary::make(out.projects);
  return out;
}

std::optional<std::string> AccountDevicePresentation::currentDeviceDisplayLabel() const {
  if (isCurrent && isMacPlatform) return "This Mac";
  return std::nullopt;
}

bool AccountDevicePresentation::usesReadOnlyWindowsBridgePresentation() const {
  return isWindowsPlatform && !AccountDeviceTransferIdentity::make(source);
}

AccountDevicesPagePresentation AccountDevicesPagePresentation::make(const std::vector<AccountDevice>& devices,
                                                                    const std::optional<std::string>& currentDeviceID,
                                                                    AccountInstant now) {
  AccountDevicesPagePresentation page;
  page.devices.reserve(devices.size());
  for (const auto& device : devices) page.devices.push_back(AccountDevicePresentation::make(device, currentDeviceID, now));
  return page;
}

std::size_t AccountDevicesPagePresentation::activeDeviceCount() const {
  return static_cast<std::size_t>(std::count_if(devices.begin(), devices.end(), [](const AccountDevicePresentation& d) {
    return d.connectionStatus == Connection::active;
  }));
}

ProjectRuntimeStatus AccountDeviceSessionRuntime::effectiveProjectRuntimeStatus(const AccountDeviceSession& session,
                                                                              const AccountDeviceIDEInstance& instance,
                                                                              AccountInstant at) {
  // An inactive session, an expired lease and an unrecognised status word all collapse to stopped,
  // so a caller cannot tell them apart from this result.
  if (!session.active || !AccountDeviceSessionFreshness::hasFreshServerLease(session, at))
    return ProjectRuntimeStatus::stopped;
  return projectRuntimeStatusFromAccountDeviceValue(instance.status).value_or(ProjectRuntimeStatus::stopped);
}

std::string AccountDeviceSessionRuntime::projectRuntimeStatusLabel(const AccountDeviceSession& session,
                                                                  const AccountDeviceIDEInstance& instance,
                                                                  AccountInstant at) {
  // The lease is checked before the active flag, so a session that is both expired and inactive
  // reads "Stale". An unrecognised word gives "Unknown" here, although
  // effectiveProjectRuntimeStatus reports stopped for it.
  if (!AccountDeviceSessionFreshness::hasFreshServerLease(session, at)) return "Stale";
  if (!session.active) return "Inactive";
  const auto status = projectRuntimeStatusFromAccountDeviceValue(instance.status);
  return status ? std::string(displayName(*status)) : "Unknown";
}

}  // namespace velmora::mac
