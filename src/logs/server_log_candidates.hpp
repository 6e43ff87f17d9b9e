#pragma once
// Which single file is the server log of a project's Application: the request's explicit
// overrides first (`resolve_configured_server_log`), and only when they give nothing the
// automatic search (`resolve_server_log_candidate`): the per-launch log of a live server the
// engine launched, the log4j2 DailyFileLog, the Application's gw.log.file and
// gw.log.directory, the per-Application logs of earlier launches, and the newest IDE log.
//
// A verified live launch is exact: its own log file or no answer at all, and a per-launch log
// that another live process also names is refused. Synchronous; observes the process table.

#include <filesystem>
#include <optional>
#include <string_view>

#include "error/result.hpp"
#include "logs/log4j2.hpp"
#include "logs/log_tail_request.hpp"
#include "project/zedorizid_project.hpp"

namespace velmora::logs {

// Stage 1: the newest existing override, else the first kept one (a path kept for
// wait_for_log, or a protected path), else nothing. Never fails.
std::optional<std::filesystem::path> resolve_configured_server_log(const std::filesystem::path& project_root,
                                                                   const LogTailRequest& request);

// Stage 2. Fails with the process scan's error, the root's canonicalisation error, a run
// configuration error other than a missing one, or "app-owned server log is also referenced
// by live pid {}; refusing an ambiguous server log source".
Result<std::optional<std::filesystem::path>> resolve_server_log_candidate(const project::ZedorizidProject& project,
                                                                          std::string_view application_name,
                                                                          const std::optional<ResolvedLog4j2>& log4j2,
                                                                          bool wait_for_log, bool include_ide_logs);

}  // namespace velmora::logs
