#pragma once
// The broker's 256-bit token in its private file (64 lower-case hex digits, no line end), its
// constant-time comparison, the identity of the broker's owner-only socket and the removal of
// a socket an earlier broker left behind. Blocking; texts as failures.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "jps_state/broker_paths.hpp"

namespace velmora::headless_jps {

Result<std::string> write_broker_token(const BrokerPaths& paths);
Result<std::string> read_broker_token(const BrokerPaths& paths);
// Running time depends only on the lengths.
bool constant_time_token_eq(std::string_view presented, std::string_view token) noexcept;
Result<PrivatePathIdentity> broker_socket_identity(const std::filesystem::path& socket_path);
// Nothing there, or an owner's 0600 single-linked socket removed by identity; anything else refused.
Status validate_or_remove_stale_socket(const std::filesystem::path& socket_path);

}  // namespace velmora::headless_jps
