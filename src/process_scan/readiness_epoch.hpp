#pragma once
// The invalidation epoch of one project and Application ("{application key}.epoch"): an
// opaque text that only matters for equality. "initial" while the file does not exist; a new
// epoch is "{engine pid}-{unix time in ms}-{128 random bits as 32 lowercase hex digits}".
// The file's text is trimmed of Unicode white space; an empty result or one holding a control
// character fails with "server readiness invalidation epoch is invalid".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::process_scan {

// Reads the current epoch. Does not create the state directory; a missing directory or file
// gives "initial". Read failures are returned (invalid UTF-8 is an Io error of kind
// invalid_data). Takes no lock: a reader may race a writer, whose replacement is atomic.
Result<std::string> read_server_login_readiness_invalidation_epoch(
    const std::optional<std::filesystem::path>& state_dir, const std::filesystem::path& project_root,
    std::string_view application_name);

// The same operation under its second name.
Result<std::string> server_login_readiness_invalidation_epoch_with_state_dir(
    const std::optional<std::filesystem::path>& state_dir, const std::filesystem::path& project_root,
    std::string_view application_name);

// The epoch held by an epoch file's bytes.
Result<std::string> parse_server_readiness_epoch(std::string_view bytes);

// A fresh epoch; fails only when the system's random source does.
Result<std::string> new_server_readiness_epoch();

// Module-internal, in an opened state directory.
struct ServerReadinessStateDir;
Result<std::string> read_server_readiness_epoch_in(const ServerReadinessStateDir& dir,
                                                   std::string_view application_key);
// Replaces the epoch file with a fresh epoch; the caller holds the application lock.
Status write_new_server_readiness_epoch_in(const ServerReadinessStateDir& dir, std::string_view application_key);

}  // namespace velmora::process_scan
