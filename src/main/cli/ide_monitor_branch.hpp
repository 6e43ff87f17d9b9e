#pragma once
// The dispatch branches of IDE monitoring: `monitor-ide` runs until SIGINT or SIGTERM, either of
// which ends it with success, and prints nothing; `prepare-ide-monitoring` prints its
// "ide_monitoring_preparation.v1" report.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_monitor_ide(const Commands& command);
Status run_prepare_ide_monitoring(const Commands& command);

}  // namespace velmora::cli
