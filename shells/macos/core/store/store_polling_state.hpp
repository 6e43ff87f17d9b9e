#pragma once
// The store's monitoring facts: the monitoring wish, the application's activity, the quit in
// preparation and the APD schedule's task (the process scan itself is discovery's).

#include "support/actor_task.hpp"

namespace velmora::mac {

class AppStorePollingState {
 public:
  bool monitoringDesiredActive() const { return monitoringDesiredActive_; }
  bool isApplicationActive() const { return isApplicationActive_; }
  bool isPreparingForApplicationTermination() const { return isPreparingForApplicationTermination_; }
  bool hasAPDRefreshTask() const { return apdRefreshTask_ != nullptr; }

 protected:
  bool monitoringDesiredActive_ = false;
  bool isApplicationActive_ = true;
  bool isPreparingForApplicationTermination_ = false;
  TaskHandle apdRefreshTask_;
};

}  // namespace velmora::mac
