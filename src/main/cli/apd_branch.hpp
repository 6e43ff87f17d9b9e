#pragma once
// The branch of `sync-apd`.

#include <optional>

#include "cli/records.hpp"
#include "config/app_config.hpp"
#include "error/result.hpp"

namespace velmora::cli {

// The request from the options, VELMORA_APD_PORTAL_URL and VELMORA_APD_ACCESS_KEY_URL (unset,
// not Unicode or blank counts as absent) and the configuration's webdriver section; prints the
// "apd_access_refresh.v1" report.
Status run_sync_apd(const Commands& command, const std::optional<config::AppConfig>& config);

}  // namespace velmora::cli
