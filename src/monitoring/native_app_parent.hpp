#pragma once
// The proof that the engine runs as a direct child of the signed native app, made before any
// command acts for the app on lifecycle notifications.
//
// bind_native_app_parent_ownership(pid), first failure wins:
//   1. the pid is the engine's current parent, with a readable instance (native_parent.hpp);
//   2. a pid above 2,147,483,647: "lifecycle notification authority parent is invalid";
//   3. its executable path must be readable ("lifecycle notification authority parent is
//      unavailable") and UTF-8 ("... parent is invalid");
//   4. its last component must be "VelmoraMac" ("lifecycle notification authority requires the
//      native Velmora app");
//   5. the running image must pass the code-signing stand-in (platform/code_signature.hpp):
//      unexaminable gives "... parent is unavailable", anything else "lifecycle notification
//      authority requires the signed native app";
//   6. the parent must still be the same process instance.
// Steps 3 to 5 (step 5 hashes the whole executable) are made once per launch of the app: a full
// check that passes records the parent's process instance with the device and inode of the image
// it runs (owner-only, under $HOME/Library/Caches/Velmora/NativeApp). A later run under the same
// instance running the same image is proven by that record, also once an update has replaced the
// bundle on disk (the running image then has no path, and the new bundle's seal is not its own): the
// kernel refuses writes to a running executable, so that image is still the one proven.
// Synchronous, on the calling thread; no shared state but that record, replaced atomically.

#include <cstdint>

#include "error/result.hpp"
#include "native_parent/native_parent.hpp"

namespace velmora::monitoring {

inline constexpr std::string_view kNativeAppBundleIdentifier = "com.dunmere.velmora";
inline constexpr std::string_view kNativeAppExecutable = "VelmoraMac";

Result<native_parent::NativeParentOwnership> bind_native_app_parent_ownership(std::uint32_t pid);
// The same checks, the binding dropped.
Status validate_native_app_parent(std::uint32_t pid);
// Step 5 alone.
Status validate_signed_native_app_parent(std::uint32_t pid);

}  // namespace velmora::monitoring
