#pragma once
// The startup monitor: follows one start of a project's Zedorizid server until it is ready, has
// failed, has stopped or was abandoned, publishes the lifecycle events of that start through the
// request's sink, and returns the outcome the launcher and the command plans act on.
//
// Evidence comes from three sources: the server log (ready, error and decisive failure lines),
// the exact server process of the launch, and the server's own login page. With a spawn signal,
// or when the Application has a configured server runtime target, the log watch races the
// process watch (after an IDE build watch when there is no spawn signal); otherwise only the log
// is watched. A ready line counts only once the login readiness of the exact server instance is
// verified and recorded; the server-ready event then goes out once per instance.
//
// Order for a launcher: create the spawn signal, run monitor_startup on a task of its own, wait
// for the signal's startup-event admission, spawn the server, then mark_spawned (or abort).
// A failure is confirmed (launcher: an error) only when tied to the exact app-owned process.
//
// Blocks the calling thread until the outcome is known. A stop request of `interrupt` ends every
// wait and the monitor returns an error.

#include "error/result.hpp"
#include "monitoring/startup_monitor_outcome.hpp"
#include "monitoring/startup_monitor_request.hpp"
#include "rt/wait.hpp"

namespace velmora::monitoring {

Result<StartupMonitorOutcome> monitor_startup(StartupMonitorRequest request,
                                              const rt::Interrupt& interrupt = rt::Interrupt::none());

}  // namespace velmora::monitoring
