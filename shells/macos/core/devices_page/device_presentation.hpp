#pragma once
// The devices page as plain values: one card per device of the account with its name, platform,
// app version, how fresh its last snapshot is, its projects (one row per IDE instance, grouped by
// product) and their status counts. A pure function of the device records, this Mac's id and the
// time; nothing is fetched or kept. Colours belong to the views.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/account_timestamps.hpp"
#include "account_devices/account_device.hpp"
#include "account_devices/account_device_records.hpp"
#include "overview/project_runtime_status.hpp"

namespace velmora::mac {

enum class AccountDevicePresentationTone { neutral, warning, success, failure };

enum class AccountDeviceConnectionPresentationStatus { active, inactive, stale, offline };
std::string_view rawValue(AccountDeviceConnectionPresentationStatus status);
std::string_view displayName(AccountDeviceConnectionPresentationStatus status);
AccountDevicePresentationTone tone(AccountDeviceConnectionPresentationStatus status);

// One project's status: a fixed case, or `other` with a readable text of the device's own word.
struct AccountDeviceProjectPresentationStatus {
  enum class Kind { stopped, starting, running, ready, failed, inactive, stale, unknown, other };
  Kind kind = Kind::unknown;
  std::string text;  // `other` only
  auto operator<=>(const AccountDeviceProjectPresentationStatus&) const = default;

  static AccountDeviceProjectPresentationStatus of(Kind kind) { return {kind, {}}; }
  static AccountDeviceProjectPresentationStatus other(std::string text) { return {Kind::other, std::move(text)}; }
  // A device's status word: the five runtime words ("available" reads as stopped), else the word
  // made readable in title case ("waiting_for-db" is "Waiting For Db"), or unknown when blank.
  static AccountDeviceProjectPresentationStatus fromAccountDeviceValue(std::string_view value);
  std::string displayName() const;
  AccountDevicePresentationTone tone() const;
  static const std::vector<AccountDeviceProjectPresentationStatus>& knownSummaryOrder();
};

struct AccountDeviceProjectPresentation {
  AccountDeviceIDEInstance source;
  AccountDeviceProjectPresentationStatus status;
  bool operator==(const AccountDeviceProjectPresentation&) const = default;
  const std::string& id() const { return source.id; }
  // The storage size of the instance, when the device reported it.
  std::optional<std::string> sizeLabel() const;
};

struct AccountDeviceProjectSection {
  std::string id;  // the product name in lower case
  std::string productName;
  std::vector<AccountDeviceProjectPresentation> projects;
  bool operator==(const AccountDeviceProjectSection&) const = default;
};

struct AccountDeviceProjectStatusCount {
  AccountDeviceProjectPresentationStatus status;
  int count = 0;
  bool operator==(const AccountDeviceProjectStatusCount&) const = default;
};

struct AccountDeviceProjectSummary {
  int total = 0;
  std::map<AccountDeviceProjectPresentationStatus, int> counts;
  // The distinct `other` statuses in order of first appearance.
  std::vector<AccountDeviceProjectPresentationStatus> additionalStatusOrder;
  bool operator==(const AccountDeviceProjectSummary&) const = default;

  static AccountDeviceProjectSummary make(const std::vector<AccountDeviceProjectPresentation>& projects);
  int count(const AccountDeviceProjectPresentationStatus& status) const;
  // The known statuses in summary order, then each `other` one; zero counts left out.
  std::vector<AccountDeviceProjectStatusCount> nonzeroStatusCounts() const;
  struct Bounded {
    std::vector<AccountDeviceProjectStatusCount> visible;
    int remainingProjectCount = 0;
    bool operator==(const Bounded&) const = default;
  };
  // The known statuses, then every `other` folded into one "Other"; the first `maximumVisibleCount`
  // shown and the rest counted.
  Bounded boundedStatusCounts(int maximumVisibleCount) const;
};

struct AccountDevicePresentation {
  AccountDevice source;
  std::string displayName;
  bool isCurrent = false;
  bool isMacPlatform = false;
  bool isWindowsPlatform = false;
  std::string platformDisplayName;
  std::string platformSystemImageName;
  AccountDeviceApplicationVersionPresentation applicationVersion;
  AccountDeviceConnectionPresentationStatus connectionStatus = AccountDeviceConnectionPresentationStatus::offline;
  std::optional<AccountInstant> lastSeenAt;
  std::vector<AccountDeviceProjectPresentation> projects;
  std::vector<AccountDeviceProjectSection> projectSections;
  AccountDeviceProjectSummary projectSummary;
  bool operator==(const AccountDevicePresentation&) const = default;

  static AccountDevicePresentation make(const AccountDevice& device, const std::optional<std::string>& currentDeviceID,
                                        AccountInstant now);
  const std::string& id() const { return source.id; }
  // "This Mac" for this Mac's own card.
  std::optional<std::string> currentDeviceDisplayLabel() const;
  // A Windows device without a transfer identity is shown read-only.
  bool usesReadOnlyWindowsBridgePresentation() const;

  // Freshness of a device's last snapshot: offline without one, stale when its receipt time does
  // not parse or lies outside [now - 90 s, now + 5 s], else active or inactive by its flag.
  static AccountDeviceConnectionPresentationStatus connectionStatusFor(const std::optional<AccountDeviceSession>& session,
                                                                       AccountInstant now);
  static std::vector<AccountDeviceProjectSection> projectSectionsFor(
      const std::vector<AccountDeviceProjectPresentation>& projects);
};

// A received session read for one instance, as the page and a remote action read it: stopped and
// "Stale" or "Inactive" unless the session is active on a fresh lease.
namespace AccountDeviceSessionRuntime {
ProjectRuntimeStatus effectiveProjectRuntimeStatus(const AccountDeviceSession& session,
                                                   const AccountDeviceIDEInstance& instance, AccountInstant at);
std::string projectRuntimeStatusLabel(const AccountDeviceSession& session, const AccountDeviceIDEInstance& instance,
                                      AccountInstant at);
}  // namespace AccountDeviceSessionRuntime

struct AccountDevicesPagePresentation {
  std::vector<AccountDevicePresentation> devices;
  bool operator==(const AccountDevicesPagePresentation&) const = default;

  // One card per record, in the given order.
  static AccountDevicesPagePresentation make(const std::vector<AccountDevice>& devices,
                                             const std::optional<std::string>& currentDeviceID, AccountInstant now);
  std::size_t totalDeviceCount() const { return devices.size(); }
  std::size_t activeDeviceCount() const;
};

}  // namespace velmora::mac
