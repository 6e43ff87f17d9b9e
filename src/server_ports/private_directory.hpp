#pragma once
// The engine's private per-user state directories under
// $HOME/Library/Application Support/Velmora: created (parents included) with mode 0700 and proven
// to be a real directory of the effective user that nobody else can enter.

#include <filesystem>
#include <string_view>

#include "error/result.hpp"

namespace velmora::server_ports {

// The directory `name` under the Velmora support directory of HOME. Fails with "HOME is not set"
// without a home, with the I/O error of a failed creation, and with "Velmora private directory
// `{}` must be a current-user directory with mode 0700" for a link, another owner or a mode it
// cannot narrow (one holding an entry of another user among them: platform/owned_directory.hpp).
Result<std::filesystem::path> ensure_velmora_private_directory(std::string_view name);

}  // namespace velmora::server_ports
