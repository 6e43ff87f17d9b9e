#pragma once
// The `update-endpoints` branch: the request from its four options, the endpoint update, and
// nothing printed on success (a failure's text reaches standard error through the entry).

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_update_endpoints(const Commands& command);

}  // namespace velmora::cli
