#pragma once
// The branch of `serve-control`: the ingress (from the configuration and the project options),
// then the credential from the token file, then the loopback control server until the process
// ends. Nothing is printed on standard output; a failure of the server becomes an Io error.

#include <optional>

#include "cli/records.hpp"
#include "config/app_config.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_serve_control(const Commands& command, const std::optional<config::AppConfig>& config);

}  // namespace velmora::cli
