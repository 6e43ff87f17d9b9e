#pragma once
// The process polling of the store: the monitoring wish, the application's activity, the repeating
// scan's task and signature, the refresh coordinator and the failure gate.

#include <optional>
#include <string>

#include "engine_client/process_scan_records.hpp"
#include "engine_client/process_snapshot_refresh.hpp"
#include "support/actor_task.hpp"

namespace velmora::mac {

class AppStorePollingState {
 public:
  bool monitoringDesiredActive() const { return monitoringDesiredActive_; }
  bool isApplicationActive() const { return isApplicationActive_; }
  bool isPreparingForApplicationTermination() const { return isPreparingForApplicationTermination_; }
  const std::string& processPollingSignature() const { return processPollingSignature_; }
  bool hasProcessPollingTask() const { return processPollingTask_ != nullptr; }
  bool hasAPDRefreshTask() const { return apdRefreshTask_ != nullptr; }
  const ProcessMonitorFailureGate& processMonitorFailureGate() const { return processMonitorFailureGate_; }

 protected:
  struct DashboardProcessScanRefreshResult {
    enum class Kind { success, failure, busy, superseded };
    Kind kind = Kind::busy;
    std::optional<ProcessScanSnapshot> snapshot;
    std::string message;
    ProcessSnapshotRefreshCoordinator::Token token;
  };

  bool monitoringDesiredActive_ = false;
  bool isApplicationActive_ = true;
  bool isPreparingForApplicationTermination_ = false;
  std::string processPollingSignature_;
  TaskHandle processPollingTask_;
  TaskHandle apdRefreshTask_;
  ProcessSnapshotRefreshCoordinator processSnapshotRefreshCoordinator_;
  ProcessMonitorFailureGate processMonitorFailureGate_{2};
  bool isRefreshingProcesses_ = false;
};

}  // namespace velmora::mac
