#pragma once
// Who may touch the device identity's secrets: the distributed engine inside the app bundle's
// helper, started directly by the distributed app.
//
// Both processes must pass the code-signing stand-in (platform/code_signature.hpp: bundle
// layout, owners and modes, the SHA-256 recorded at assembly) with the app's identifier, "VelmoraMac"
// for the parent and "Velmora" for the engine; then the bundle B is derived from the parent's
// executable path and the engine must run from exactly
//   B/Contents/Helpers/VelmoraHelper.app/Contents/MacOS/Velmora
// with no symbolic link or relative part in B or in that path, as a regular file with one link.
// Every refusal is "device private identity is unavailable"; its cause is dropped.
//
// The check guards the identities of the app's own state directory
// (…/Application Support/Velmora/AccountCloneTransfer); every other state directory belongs to the
// command line, whose relay commands run from a shell, and is not checked.

#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"

namespace velmora::transfer {

VelmoraError device_private_identity_unavailable();

// The whole check for the running engine and its parent.
Status require_device_secret_access_parent();

// The location part, for a parent whose executable is at `parent_code_path`.
Status validate_distribution_device_secret_parent(const std::filesystem::path& parent_code_path);

// The app bundle of a parent's code path: the path itself when it ends in ".app", three levels up
// when it ends (component by component) with "Contents/MacOS/VelmoraMac", else nothing. Text only.
std::optional<std::filesystem::path> distribution_parent_bundle_path(const std::filesystem::path& parent_code_path);

// True when the last three components are "Application Support", "Velmora" and
// "AccountCloneTransfer" (exact text; a trailing separator and "." ignored).
bool is_account_clone_transfer_state_dir(const std::filesystem::path& state_dir);

// The check for an identity of `state_dir`: run only for the app's own directory.
Status require_device_secret_access(const std::filesystem::path& state_dir);

}  // namespace velmora::transfer
