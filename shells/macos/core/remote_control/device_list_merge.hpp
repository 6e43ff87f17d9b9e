#pragma once
// How the account's device list as fetched becomes the list the app holds and shows: a fetched
// list or device merges with the held one without losing newer metadata or sessions, a response of
// an earlier run of the device services is dropped whole, instance titles are shown as published
// only when their publisher marked how it chose them, this Mac's own entry takes its local titles
// and membership, and the instances this Mac confirmed gone stop being published. Pure policies.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account_devices/account_device.hpp"
#include "engine_client/ide_discovery_snapshot.hpp"

namespace velmora::mac {

namespace AccountDeviceListMergePolicy {
// None when the generations differ; else the fetched devices in fetched order, each merged with
// the held device of the same id (letter case ignored).
std::optional<std::vector<AccountDevice>> mergeListResponse(const std::vector<AccountDevice>& response,
                                                            const std::vector<AccountDevice>& existing,
                                                            const std::string& requestGeneration,
                                                            const std::string& currentGeneration);
std::optional<AccountDevice> mergeDeviceResponse(const AccountDevice& response,
                                                 const std::optional<AccountDevice>& existing,
                                                 const std::string& requestGeneration,
                                                 const std::string& currentGeneration);
}  // namespace AccountDeviceListMergePolicy

namespace AccountDeviceRemoteTitleTrustPolicy {
// Every instance title not marked with the current title semantics becomes the fallback title.
AccountDevice applying(const AccountDevice& device);
}  // namespace AccountDeviceRemoteTitleTrustPolicy

namespace AccountDeviceLocalTitleOverlayPolicy {
inline const std::string fallbackTitle = "Unnamed Instance";
std::string retainedTitle(const AccountDeviceIDEInstance& instance);
// This Mac's own entry with its local titles; with complete membership authority its instances
// become exactly the local ones the session holds, in local order.
AccountDevice applying(const std::vector<AccountDeviceIDEInstance>& localIDEInstances,
                       bool hasCompleteMembershipAuthority,
                       const std::set<std::string>& locallyConfirmedAbsentIDEInstanceIDs,
                       const std::set<std::string>& supersededIDEInstanceIDs, const AccountDevice& device);
}  // namespace AccountDeviceLocalTitleOverlayPolicy

namespace AccountDeviceConfirmedAbsenceReconciliationPolicy {
// Trimmed and lower-cased.
std::string normalizedID(std::string_view id);
std::set<std::string> confirmedAbsentIDs(const std::set<std::string>& serverIDEInstanceIDs,
                                         const std::set<std::string>& currentLocalIDEInstanceIDs);
std::set<std::string> remainingPendingIDs(const std::set<std::string>& markers,
                                          const std::set<std::string>& currentLocalIDEInstanceIDs);
// The ids of the candidates under project roots that left the membership, for every Application
// they knew and the selected one.
std::set<std::string> exactRootConfirmedAbsentIDs(const std::set<std::string>& confirmedAbsentRootKeys,
                                                  const std::vector<IdeDiscoveryEntry>& candidateEntries,
                                                  const std::map<std::string, std::string>& selectedApplicationNamesByIDEID);
// The service's instances that one of those roots published (under their own Application).
std::set<std::string> exactServerRootConfirmedAbsentIDs(const std::set<std::string>& confirmedAbsentRootKeys,
                                                        const std::vector<AccountDeviceIDEInstance>& retainedServerIDEInstances);
}  // namespace AccountDeviceConfirmedAbsenceReconciliationPolicy

namespace AccountDeviceKnownMembershipCoveragePolicy {
bool serverMembershipIsCovered(const std::optional<std::set<std::string>>& serverIDEInstanceIDs,
                               const std::set<std::string>& freshLocalCandidateIDEInstanceIDs,
                               const std::set<std::string>& explicitlyAbsentIDEInstanceIDs,
                               const std::set<std::string>& supersededIDEInstanceIDs);
}  // namespace AccountDeviceKnownMembershipCoveragePolicy

namespace AccountDeviceApplicationAliasRetirementPolicy {
// A project folder with one selected Application: its other Applications' ids (and the service's
// instances of it under an Application it no longer selects) are superseded, not absent. A folder
// whose entries select different Applications supersedes nothing.
std::set<std::string> supersededIDEInstanceIDs(const std::vector<IdeDiscoveryEntry>& discoveredIDEEntries,
                                               const std::map<std::string, std::string>& selectedApplicationNamesByIDEID,
                                               const std::vector<AccountDeviceIDEInstance>& retainedServerIDEInstances);
}  // namespace AccountDeviceApplicationAliasRetirementPolicy

enum class AccountDeviceMembershipPublicationDecision { publish, deferUntilCompleteAuthority };
namespace AccountDeviceMembershipPublicationPolicy {
AccountDeviceMembershipPublicationDecision decision(bool monitoringDesired, bool hasCompleteGlobalMembershipAuthority,
                                                    bool hasFreshServerCompatibleMembershipAuthority,
                                                    bool hasRetainedCompleteMembershipProjection);
}  // namespace AccountDeviceMembershipPublicationPolicy

namespace AccountDeviceLeaseFallbackPolicy {
// While the local membership may not be published: the current request with the instances the
// service holds for this Mac kept as stopped. None without a retained session.
std::optional<AccountDeviceSessionPublishRequest> request(const AccountDeviceSessionPublishRequest& current,
                                                          const std::optional<AccountDeviceSession>& retainedServerSession,
                                                          const std::set<std::string>& locallyConfirmedAbsentIDEInstanceIDs,
                                                          const std::set<std::string>& supersededIDEInstanceIDs);
}  // namespace AccountDeviceLeaseFallbackPolicy

}  // namespace velmora::mac
