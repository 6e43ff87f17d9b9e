#pragma once
// The sealed app's project Build set-up, shared by the contract tests and the project Build
// benchmark (both run the store in this binary as the sealed app; see runThisBinaryAsTheSignedApp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/build_mode.hpp"
#include "store/app_store.hpp"

namespace velmora::mac::testing {

// The engine tests' build project under `root` with the tests' fake gwb as its wrapper (a 0 s run
// that writes "a.gs" into idea-gclasses) and a Studio log whose last compilation finished.
// Returns `root`.
std::filesystem::path writeFakeGwbBuildProject(const std::filesystem::path& root);

// The store's dependencies as the sealed app makes them, on `actor` with `home` as its HOME: this
// binary as the bundle's executable named VelmoraMac, a local workspace, and the Build Accelerator
// off by the user's default (the fixture has no Studio to select).
AppStoreDependencies sealedAppStoreDependencies(MainActor& actor, const std::filesystem::path& home);

// The host of the sealed app's whole store (its shell's), on `actor` with `home` as its HOME: this
// binary as the bundle's executable named VelmoraMac, the Build Accelerator off by the user's
// default, and the screenshots' appearance (VELMORA_SCREENSHOT_APPEARANCE) stored as the user's
// choice when one is asked for.
StoreHost sealedAppStoreHost(MainActor& actor, const std::filesystem::path& home);

// Gone, a zombie not reaped yet, or in its exit (the kernel still tearing it down): as the
// engine's stop proofs count an ended process. Nothing here waits for the reap.
bool processEnded(std::uint32_t pid);

// The project at `root` as the engine's discovery would report it, under the id `id`.
std::optional<IdeDiscoveryEntry> discoveredProject(const std::string& id, const std::filesystem::path& root);

}  // namespace velmora::mac::testing
