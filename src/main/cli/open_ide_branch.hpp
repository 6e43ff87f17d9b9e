#pragma once
// The dispatch branch of `open-ide`: the command line becomes the Open IDE request; with
// --focus-existing-only the focus entry runs, else the launch entry. The report is printed as one
// JSON document (indented with --pretty); an error ends the run with nothing printed.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_open_ide(const Commands& command);

}  // namespace velmora::cli
