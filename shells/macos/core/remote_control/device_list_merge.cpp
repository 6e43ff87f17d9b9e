/*
 * Merges fetched account devices into held ones and works out which IDE instances of this Mac are
 * shown, treated as gone or kept in a published request. Nothing is stored between calls: the held
 * devices, run generations, local instances and id sets come in as arguments, and changed copies
 * go out. A merge picks device metadata, last-seen time and session separately, each by its own
 * timestamp. The absence and alias functions produce id sets of the kind that the title overlay,
 * the coverage check and the fallback request take as exclusions. In both the overlay and the
 * fallback, an instance that is present locally outweighs its exclusion.
 */
#include "remote_control/device_list_merge.hpp"

#include <algorithm>
#include <map>

#include "remote_control/device_snapshot_presentation.hpp"
#include "support/project_paths.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {


bool sameDeviceID(std::string_view a, std::string_view b) { return unicode::caseInsensitiveEqual(a, b); }

// The four fields count as one unit: a single differing value, or one present on only one side,
// makes the whole identity disagree. Two devices with no identity at all agree.
bool transferIdentityQuartetsMatch(const AccountDevice& a, const AccountDevice& b) {
  return a.transferEncryptionPublicKey == b.transferEncryptionPublicKey &&
         a.transferSigningPublicKey == b.transferSigningPublicKey &&
         a.transferEncryptionFingerprint == b.transferEncryptionFingerprint &&
         a.transferSigningFingerprint == b.transferSigningFingerprint;
}

// All four fields go together, so a device never carries a key without its matching fingerprint.
AccountDevice withoutTransferIdentity(AccountDevice device) {
  device.transferEncryptionPublicKey.reset();
  device.transferSigningPublicKey.reset();
  device.transferEncryptionFingerprint.reset();
  device.transferSigningFingerprint.reset();
  return device;
}

// The held device, its transfer identity dropped when the two disagree on it.
AccountDevice heldKeepingAgreedIdentity(const AccountDevice& held, const AccountDevice& fetched, const AccountDevice& kept) {
  // Used where timestamps cannot rank the two records. With no proof of which identity is current,
  // a disagreement leaves none instead of a guess. `kept` is one of the two records, and in the
  // legacy path it can be the fetched one.
  return transferIdentityQuartetsMatch(held, fetched) ? kept : withoutTransferIdentity(kept);
}

// Ranks by last-seen time when neither side has a usable metadata time. A strictly later record
// wins whole, identity included. On a tie, or when only one or neither time parses, a record is
// still chosen, but its identity survives only if both sides agree on it.
AccountDevice preferredLegacyDeviceMetadata(const AccountDevice& existing, const AccountDevice& incoming) {
  const auto e = AccountDeviceServerTimestamp::date(existing.lastSeenAt);
  const auto i = AccountDeviceServerTimestamp::date(incoming.lastSeenAt);
  if (e && i) {
    if (*i > *e) return incoming;
    if (*i < *e) return existing;
    return heldKeepingAgreedIdentity(existing, incoming, existing);
  }
  // Only the fetched time parses, so the fetched record is preferred, yet that is too weak a
  // reason to accept a different transfer identity.
  if (!e && i) return heldKeepingAgreedIdentity(existing, incoming, incoming);
  return heldKeepingAgreedIdentity(existing, incoming, existing);
}

// A missing metadata time and one that does not parse are treated alike. A side with a usable time
// beats a side without one, even if the other was seen later; equal times keep the held record.
AccountDevice preferredDeviceMetadata(const AccountDevice& existing, const AccountDevice& incoming) {
  const auto parse = [](const std::optional<std::string>& text) {
    return text ? AccountDeviceServerTimestamp::date(*text) : std::nullopt;
  };
  const auto e = parse(existing.metadataUpdatedAt);
  const auto i = parse(incoming.metadataUpdatedAt);
  if (!e && !i) return preferredLegacyDeviceMetadata(existing, incoming);
  if (!e) return incoming;
  if (!i) return existing;
  if (*i > *e) return incoming;
  if (*i < *e) return existing;
  return heldKeepingAgreedIdentity(existing, incoming, existing);
}

// The fetched text when it parses and is later, or when only it parses.
template <class Parse>
bool fetchedIsNewer(std::string_view held, std::string_view fetched, Parse parse) {
  const auto e = parse(held);
  const auto i = parse(fetched);
  // Strictly later, so equal times keep the held value and a repeated response changes nothing.
  // When neither text parses, the held value stays as well.
  return i && (!e || *i > *e);
}

// A session missing from the fetched device does not erase the held one. When both exist, the
// whole session with the later receipt time is taken; instances of the two are never mixed.
std::optional<AccountDeviceSession> preferredSession(const std::optional<AccountDeviceSession>& existing,
                                                     const std::optional<AccountDeviceSession>& incoming) {
  if (!existing) return incoming;
  if (!incoming) return existing;
  return fetchedIsNewer(existing->receivedAt, incoming->receivedAt, AccountDeviceServerTimestamp::date) ? incoming
                                                                                                       : existing;
}

// The three choices are independent. If the held device has metadata from 10:05 and a session from
// 10:00, and the fetched one has metadata from 10:01 and a session from 10:03, the result has the
// held metadata with the fetched session.
AccountDevice mergedPair(const AccountDevice& existing, const AccountDevice& incoming) {
  AccountDevice merged = preferredDeviceMetadata(existing, incoming);
  // Set again after the metadata choice, because the record with newer metadata may have the older
  // last-seen time.
  merged.lastSeenAt = fetchedIsNewer(existing.lastSeenAt, incoming.lastSeenAt, AccountDeviceServerTimestamp::date)
                          ? incoming.lastSeenAt
                          : existing.lastSeenAt;
  merged.session = preferredSession(existing.session, incoming.session);
  return merged;
}

// Drops ids that are blank after trimming, so a blank id can neither cover a server instance nor
// demand coverage.
std::set<std::string> normalizedNonEmpty(const std::set<std::string>& ids) {
  std::set<std::string> out;
  for (const auto& id : ids) {
    auto normalized = AccountDeviceConfirmedAbsenceReconciliationPolicy::normalizedID(id);
    if (!normalized.empty()) out.insert(std::move(normalized));
  }
  return out;
}

std::set<std::string> normalizedAll(const std::set<std::string>& ids) {
  std::set<std::string> out;
  for (const auto& id : ids) out.insert(AccountDeviceConfirmedAbsenceReconciliationPolicy::normalizedID(id));
  return out;
}

// Local titles are trimmed, and a blank one becomes the fallback, so the overlay never shows an
// empty title.
std::string localTitle(const AccountDeviceIDEInstance& instance) {
  const std::string_view trimmed = text::trim(instance.title);
  return trimmed.empty() ? AccountDeviceLocalTitleOverlayPolicy::fallbackTitle : std::string(trimmed);
}

}  // namespace

std::optional<std::vector<AccountDevice>> AccountDeviceListMergePolicy::mergeListResponse(
    const std::vector<AccountDevice>& response, const std::vector<AccountDevice>& existing,
    const std::string& requestGeneration, const std::string& currentGeneration) {
  // An empty optional means the response belongs to another run and must be ignored. It differs
  // from an empty list, which is a valid answer of no devices.
  if (requestGeneration != currentGeneration) return std::nullopt;
  std::vector<AccountDevice> merged;
  merged.reserve(response.size());
  // The loop walks the response only, so a held device that the response no longer lists
  // disappears from the result.
  for (const auto& incoming : response) {
    const auto held = std::find_if(existing.begin(), existing.end(),
                                   [&](const AccountDevice& d) { return sameDeviceID(d.id, incoming.id); });
    merged.push_back(held == existing.end() ? incoming : mergedPair(*held, incoming));
  }
  return merged;
}

std::optional<AccountDevice> AccountDeviceListMergePolicy::mergeDeviceResponse(
    const AccountDevice& response, const std::optional<AccountDevice>& existing, const std::string& requestGeneration,
    const std::string& currentGeneration) {
  if (requestGeneration != currentGeneration) return std::nullopt;
  // A held device with another id contributes nothing, and the response is returned as it came.
  if (!existing || !sameDeviceID(existing->id, response.id)) return response;
  return mergedPair(*existing, response);
}

AccountDevice AccountDeviceRemoteTitleTrustPolicy::applying(const AccountDevice& device) {
  if (!device.session) return device;
  AccountDevice out = device;
  for (auto& instance : out.session->ideInstances) {
    // The test is for the one known marker, so a title with a different marker value is replaced
    // just like one with none.
    if (instance.titleSemantics == AccountDeviceIDEInstance::customOrFallbackTitleSemantics) continue;
    instance.title = AccountDeviceLocalTitleOverlayPolicy::fallbackTitle;
    // Clearing the marker keeps later code from taking the substituted title for one its publisher
    // vouched for.
    instance.titleSemantics.reset();
  }
  return out;
}

std::string AccountDeviceLocalTitleOverlayPolicy::retainedTitle(const AccountDeviceIDEInstance& instance) {
  // The marker alone is not enough: a marked title of only white space also falls back. An
  // accepted title is returned untrimmed.
  if (instance.titleSemantics == AccountDeviceIDEInstance::customOrFallbackTitleSemantics &&
      !text::trim(instance.title).empty())
    return instance.title;
  return fallbackTitle;
}

AccountDevice AccountDeviceLocalTitleOverlayPolicy::applying(const std::vector<AccountDeviceIDEInstance>& localIDEInstances,
                                                            bool hasCompleteMembershipAuthority,
                                                            const std::set<std::string>& locallyConfirmedAbsentIDEInstanceIDs,
                                                            const std::set<std::string>& supersededIDEInstanceIDs,
                                                            const AccountDevice& device) {
  if (!device.session) return device;
  using AccountDeviceConfirmedAbsenceReconciliationPolicy::normalizedID;
  std::map<std::string, std::string> localTitles;
  // When two local instances share a normalized id, the later title wins.
  for (const auto& instance : localIDEInstances) localTitles.insert_or_assign(normalizedID(instance.id), localTitle(instance));
  std::set<std::string> excluded = normalizedAll(locallyConfirmedAbsentIDEInstanceIDs);
  excluded.merge(normalizedAll(supersededIDEInstanceIDs));
  std::vector<AccountDeviceIDEInstance> remaining;
  for (const auto& instance : device.session->ideInstances) {
    const auto id = normalizedID(instance.id);
    // An excluded id that is also in the local list stays, so an instance that came back is not
    // hidden by an old absence marker.
    if (excluded.contains(id) && !localTitles.contains(id)) continue;
    remaining.push_back(instance);
  }
  std::vector<AccountDeviceIDEInstance> instances;
  if (hasCompleteMembershipAuthority) {
    std::set<std::string> seen;
    for (const auto& local : localIDEInstances) {
      const auto id = normalizedID(local.id);
      // A repeated local id is placed once, at its first position, though its title comes from the
      // last duplicate.
      if (!seen.insert(id).second) continue;
      // Searching from the end makes the last session record win among duplicates.
      const auto last = std::find_if(remaining.rbegin(), remaining.rend(),
                                     [&](const AccountDeviceIDEInstance& i) { return normalizedID(i.id) == id; });
      // A local instance that the session does not hold is skipped, not invented, because the
      // overlay supplies only titles and order; the other fields come from the session record.
      if (last == remaining.rend()) continue;
      AccountDeviceIDEInstance kept = *last;
      kept.title = localTitles.at(id);
      instances.push_back(std::move(kept));
    }
  } else {
    // Without complete authority, an instance unknown locally may still be real, so it stays in
    // session order with its own title if that is marked, or the fallback.
    for (auto& instance : remaining) {
      const auto found = localTitles.find(normalizedID(instance.id));
      instance.title = found != localTitles.end() ? found->second : retainedTitle(instance);
    }
    instances = std::move(remaining);
  }
  AccountDevice out = device;
  out.session->ideInstances = std::move(instances);
  return out;
}

// Gives ids from the service and from this Mac one form, so they can be compared as plain strings
// and set members. Applying it can merge ids: "AB" and " ab " become one.
std::string AccountDeviceConfirmedAbsenceReconciliationPolicy::normalizedID(std::string_view id) {
  return unicode::lowercased(text::trim(id));
}

std::set<std::string> AccountDeviceConfirmedAbsenceReconciliationPolicy::confirmedAbsentIDs(
    const std::set<std::string>& serverIDEInstanceIDs, const std::set<std::string>& currentLocalIDEInstanceIDs) {
  const auto local = normalizedAll(currentLocalIDEInstanceIDs);
  std::set<std::string> out;
  // Results are in normalized form. Server ids {"A1", "B2"} against local {"a1"} give {"b2"}.
  for (const auto& id : normalizedAll(serverIDEInstanceIDs))
    if (!local.contains(id)) out.insert(id);
  return out;
}

std::set<std::string> AccountDeviceConfirmedAbsenceReconciliationPolicy::remainingPendingIDs(
    const std::set<std::string>& markers, const std::set<std::string>& currentLocalIDEInstanceIDs) {
  // The same set difference, read differently: a marker stays pending until its instance is local
  // again.
  return confirmedAbsentIDs(markers, currentLocalIDEInstanceIDs);
}

namespace {
// Paths that normalize to nothing are dropped, so an entry without a project root can never match
// a confirmed absent root.
std::set<std::string> normalizedRoots(const std::set<std::string>& rootKeys) {
  std::set<std::string> roots;
  for (const auto& key : rootKeys)
    if (auto root = normalizedProjectPath(key); !root.empty()) roots.insert(std::move(root));
  return roots;
}
}  // namespace

std::set<std::string> AccountDeviceConfirmedAbsenceReconciliationPolicy::exactRootConfirmedAbsentIDs(
    const std::set<std::string>& confirmedAbsentRootKeys, const std::vector<IdeDiscoveryEntry>& candidateEntries,
    const std::map<std::string, std::string>& selectedApplicationNamesByIDEID) {
  const auto roots = normalizedRoots(confirmedAbsentRootKeys);
  std::set<std::string> ids;
  if (roots.empty()) return ids;
  for (const auto& entry : candidateEntries) {
    if (!roots.contains(normalizedProjectPath(entry.projectRoot()))) continue;
    auto names = entry.applicationOptions();
    // The selected Application may not be among the entry's options, so its name is added before
    // the ids are derived.
    if (const auto selected = selectedApplicationNamesByIDEID.find(entry.id());
        selected != selectedApplicationNamesByIDEID.end())
      names.push_back(selected->second);
    ids.merge(AccountDeviceSnapshotBuilder::redactedIDEInstanceCoverageIDs(entry.projectRoot(), names));
  }
  return normalizedAll(ids);
}

std::set<std::string> AccountDeviceConfirmedAbsenceReconciliationPolicy::exactServerRootConfirmedAbsentIDs(
    const std::set<std::string>& confirmedAbsentRootKeys,
    const std::vector<AccountDeviceIDEInstance>& retainedServerIDEInstances) {
  std::set<std::string> ids;
  for (const auto& root : normalizedRoots(confirmedAbsentRootKeys)) {
    for (const auto& instance : retainedServerIDEInstances) {
      // Matching runs from root to id: the ids that this root would give under the instance's own
      // Application are derived and compared with the id the service holds.
      const auto coverage =
          normalizedAll(AccountDeviceSnapshotBuilder::redactedIDEInstanceCoverageIDs(root, {instance.applicationName}));
      if (const auto id = normalizedID(instance.id); coverage.contains(id)) ids.insert(id);
    }
  }
  return ids;
}

std::set<std::string> AccountDeviceApplicationAliasRetirementPolicy::supersededIDEInstanceIDs(
    const std::vector<IdeDiscoveryEntry>& discoveredIDEEntries,
    const std::map<std::string, std::string>& selectedApplicationNamesByIDEID,
    const std::vector<AccountDeviceIDEInstance>& retainedServerIDEInstances) {
  using AccountDeviceConfirmedAbsenceReconciliationPolicy::normalizedID;
  using AccountDeviceSnapshotBuilder::redactedIDEInstanceCoverageIDs;
  using AccountDeviceSnapshotBuilder::redactedIDEInstanceID;
  // Gathered per normalized root, so several entries for one folder are judged together.
  // `selectedIDs` grows by one for each distinct selected id, and `knownIDs` covers the
  // Applications those entries know.
  struct RootAliases {
    std::set<std::string> selectedIDs;
    std::set<std::string> knownIDs;
  };
  std::map<std::string, RootAliases> roots;
  for (const auto& entry : discoveredIDEEntries) {
    const auto root = normalizedProjectPath(entry.projectRoot());
    if (root.empty()) continue;
    std::optional<std::string> override;
    if (const auto selected = selectedApplicationNamesByIDEID.find(entry.id());
        selected != selectedApplicationNamesByIDEID.end())
      override = selected->second;
    const auto application = entry.preferredApplicationName(override);
    auto& aliases = roots[root];
    aliases.selectedIDs.insert(redactedIDEInstanceID(root, application));
    std::vector<std::string> names{application};
    names.insert(names.end(), entry.applicationOptions().begin(), entry.applicationOptions().end());
    aliases.knownIDs.merge(redactedIDEInstanceCoverageIDs(root, names));
  }
  std::set<std::string> superseded;
  for (const auto& [root, aliases] : roots) {
    // Each root has at least one selected id, so this skips roots with two or more. Two entries
    // both choosing A give one id and continue; one choosing A and one B give two, and neither
    // choice may retire the other.
    if (aliases.selectedIDs.size() != 1) continue;
    for (const auto& id : aliases.knownIDs)
      if (!aliases.selectedIDs.contains(id)) superseded.insert(id);
    // Catches instances published under an Application that no discovered entry mentions any more,
    // which `knownIDs` cannot contain.
    for (const auto& instance : retainedServerIDEInstances) {
      const auto id = normalizedID(instance.id);
      if (id == redactedIDEInstanceID(root, instance.applicationName) && !aliases.selectedIDs.contains(id))
        superseded.insert(id);
    }
  }
  return superseded;
}

bool AccountDeviceKnownMembershipCoveragePolicy::serverMembershipIsCovered(
    const std::optional<std::set<std::string>>& serverIDEInstanceIDs,
    const std::set<std::string>& freshLocalCandidateIDEInstanceIDs,
    const std::set<std::string>& explicitlyAbsentIDEInstanceIDs, const std::set<std::string>& supersededIDEInstanceIDs) {
  // An unknown server membership is never covered, while a known empty one is, since the loop then
  // finds nothing to object to.
  if (!serverIDEInstanceIDs) return false;
  const auto local = normalizedNonEmpty(freshLocalCandidateIDEInstanceIDs);
  const auto absent = normalizedNonEmpty(explicitlyAbsentIDEInstanceIDs);
  const auto superseded = normalizedNonEmpty(supersededIDEInstanceIDs);
  // Each server id needs one explanation: local, absent or superseded. Server {a, b, c} with local
  // {a}, absent {b} and superseded {c} is covered; without the superseded c it is not.
  for (const auto& id : normalizedNonEmpty(*serverIDEInstanceIDs)) {
    if (absent.contains(id) || superseded.contains(id)) continue;
    if (!local.contains(id)) return false;
  }
  return true;
}

AccountDeviceMembershipPublicationDecision AccountDeviceMembershipPublicationPolicy::decision(
    bool monitoringDesired, bool hasCompleteGlobalMembershipAuthority, bool hasFreshServerCompatibleMembershipAuthority,
    bool hasRetainedCompleteMembershipProjection) {
  // While monitoring is wanted, either live authority is enough and a retained projection does not
  // count. With monitoring off, only the retained projection counts.
  const bool may = monitoringDesired ? (hasCompleteGlobalMembershipAuthority || hasFreshServerCompatibleMembershipAuthority)
                                     : hasRetainedCompleteMembershipProjection;
  return may ? AccountDeviceMembershipPublicationDecision::publish
             : AccountDeviceMembershipPublicationDecision::deferUntilCompleteAuthority;
}

std::optional<AccountDeviceSessionPublishRequest> AccountDeviceLeaseFallbackPolicy::request(
    const AccountDeviceSessionPublishRequest& current, const std::optional<AccountDeviceSession>& retainedServerSession,
    const std::set<std::string>& locallyConfirmedAbsentIDEInstanceIDs,
    const std::set<std::string>& supersededIDEInstanceIDs) {
  if (!retainedServerSession) return std::nullopt;
  using AccountDeviceConfirmedAbsenceReconciliationPolicy::normalizedID;
  AccountDeviceSessionPublishRequest out = current;
  out.ideInstances.clear();
  std::set<std::string> present;
  // Current instances go in first and the first of any duplicates wins. Filling `present` here
  // also protects them from the exclusions, which are applied only to retained ones.
  for (const auto& instance : current.ideInstances)
    if (present.insert(normalizedID(instance.id)).second) out.ideInstances.push_back(instance);
  std::set<std::string> excluded = normalizedAll(locallyConfirmedAbsentIDEInstanceIDs);
  excluded.merge(normalizedAll(supersededIDEInstanceIDs));
  for (const auto& instance : retainedServerSession->ideInstances) {
    const auto id = normalizedID(instance.id);
    if (present.contains(id) || excluded.contains(id)) continue;
    present.insert(id);
    // Only descriptive fields survive from the service's record. The instance is sent as inactive
    // and stopped with no available actions, because this Mac is not currently reporting it.
    out.ideInstances.push_back({.id = instance.id, .title = AccountDeviceLocalTitleOverlayPolicy::retainedTitle(instance),
                                .product = instance.product, .applicationName = instance.applicationName,
                                .usedBytes = instance.usedBytes, .active = false, .status = "stopped",
                                .availableActionIDs = std::vector<std::string>{}, .stopIntent = std::nullopt,
                                .titleSemantics = AccountDeviceIDEInstance::customOrFallbackTitleSemantics});
  }
  // An inactive request is always sent as inactive. If it is active and had no instances of its
  // own, retained ones make it available: none current and two retained gives "available".
  // Otherwise the current status stands.
  if (!current.active) {
    out.status = AccountDeviceStatus{"inactive"};
  } else if (current.ideInstances.empty() && !out.ideInstances.empty()) {
    out.status = AccountDeviceStatus{"available"};
  }
  return out;
}

}  // namespace velmora::mac
