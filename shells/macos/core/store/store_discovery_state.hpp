/*
 * Keeps the state that IDE discovery and enrichment share, read through const accessors and
 * changed through protected fields by the store built on it. A generation and a revision together
 * identify a membership. Enrichment starts only when the last committed generation equals the
 * current one, and compares revision and signature again after its engine run, so a result for an
 * older membership is dropped.
 */
#pragma once
// Discovery, membership and enrichment: the tasks and their signatures, the membership
// generations, revisions and pass serials, the coordinator and refresh schedules and the
// remembered entry ids.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scanner_client.hpp"
#include "engine_client/process_snapshot_refresh.hpp"
#include "ide_config/ide_membership.hpp"
#include "ide_config/lifecycle_membership_continuity.hpp"
#include "ide_config/refresh_schedules.hpp"
#include "support/actor_task.hpp"

namespace velmora::mac {

class AppStoreDiscoveryState {
 public:
  const std::string& ideDiscoverySignature() const { return ideDiscoverySignature_; }
  bool hasIDEDiscoveryTask() const { return ideDiscoveryTask_ != nullptr; }
  bool hasIDEEnrichmentTask() const { return ideEnrichmentTask_ != nullptr; }
  std::uint64_t ideMembershipGeneration() const { return ideMembershipGeneration_; }
  std::uint64_t ideMembershipRevision() const { return ideMembershipRevision_; }
  std::uint64_t completedCompleteIDEMembershipPassSerial() const { return completedCompleteIDEMembershipPassSerial_; }
  const IDEMembershipCoordinator& ideMembershipCoordinator() const { return ideMembershipCoordinator_; }
  const std::set<std::string>& knownIDEEntryIDs() const { return knownIDEEntryIDs_; }
  const std::set<std::string>& completedFreshIDEDiscoverySignatures() const {
    return completedFreshIDEDiscoverySignatures_;
  }
  std::optional<std::uint64_t> completeLocalMembershipAuthorityGeneration() const {
    return completeLocalMembershipAuthorityGeneration_;
  }
  const IDEDiskUsageRefreshSchedule& ideDiskUsageRefreshSchedule() const { return ideDiskUsageRefreshSchedule_; }
  const IDEDatabaseCapabilityRefreshSchedule& ideDatabaseCapabilityRefreshSchedule() const {
    return ideDatabaseCapabilityRefreshSchedule_;
  }

 protected:
  // Carries the discovered payload with the path for its cache, because the write waits until the
  // result has been checked against the current membership.
  struct OwnerCommitDiscovery {
    IDEDiscoveryOwnerCommitPayload payload;
    std::string cachePath;
  };

  IDEMembershipCoordinator ideMembershipCoordinator_;
  IDEServerLifecycleMembershipContinuity serverLifecycleMembershipContinuity_;
  IDEDatabaseCapabilityRefreshSchedule ideDatabaseCapabilityRefreshSchedule_{30, 900};
  IDEDiskUsageRefreshSchedule ideDiskUsageRefreshSchedule_;
  std::set<std::string> knownIDEEntryIDs_;
  // The enrichment loop keeps the signature it was started with; once this value differs, its
  // passes are skipped.
  std::string ideDiscoverySignature_;
  std::string ideMembershipProjectRoot_;
  std::string ideMembershipApplicationName_;
  TaskHandle ideDiscoveryTask_;
  TaskHandle immediateIDEMembershipRefreshTask_;
  std::optional<std::string> immediateIDEMembershipRefreshTaskID_;
  std::uint64_t immediateIDEMembershipRefreshRequestSerial_ = 0;
  // While this handle is set, no second enrichment loop starts.
  TaskHandle ideEnrichmentTask_;
  std::optional<std::string> ideDiscoveryScannerID_;
  // Holds the id of the enrichment run in progress; a pass that finds it set returns busy.
  std::optional<std::string> ideEnrichmentScannerID_;
  std::uint64_t ideMembershipGeneration_ = 0;
  std::uint64_t ideMembershipRevision_ = 0;
  // Empty until a first commit. With 3 here and a current generation of 4, enrichment waits until
  // 4 is committed.
  std::optional<std::uint64_t> lastCommittedIDEMembershipGeneration_;
  std::optional<std::uint64_t> completeLocalMembershipAuthorityGeneration_;
  std::set<std::string> completedFreshIDEDiscoverySignatures_;
  std::uint64_t completedCompleteIDEMembershipPassSerial_ = 0;
  std::uint64_t completedIDEMembershipPassSerial_ = 0;
  std::optional<IDEMembershipPassEvidence> latestIDEMembershipPassEvidence_;
  bool ideMembershipCacheReplacementRequired_ = false;
  // A value that differs from the current revision makes enrichment pending even when disk usage
  // is recent.
  std::optional<std::uint64_t> lastEnrichedIDEMembershipRevision_;
};

}  // namespace velmora::mac
