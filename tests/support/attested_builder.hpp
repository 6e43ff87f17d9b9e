#pragma once
// Waits on a real builder's attestation channel, shared by the launcher's and the attested
// controller build's tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "jps_watch/buildmain_attestation_channel.hpp"

namespace velmora::testing {

// Why a real JVM cannot load this build's capture library, if it cannot: an AddressSanitizer build
// instruments the library too, and its runtime must come first in a process the JVM started.
inline const char* capture_library_unloadable_in_a_jvm() {
#if defined(__SANITIZE_ADDRESS__)
  return "the capture library is built with AddressSanitizer, whose runtime a JVM does not load first";
#else
  return nullptr;
#endif
}

// Whether the builder finished its preload within a minute; a failure is added, with `context`.
inline bool await_preload_settled(headless_jps::BuildMainAttestation& channel,
                                  const std::function<std::string()>& context) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto settled = channel.preload_settled();
    if (!settled) {
      ADD_FAILURE() << settled.error().text() << "\n" << context();
      return false;
    }
    if (*settled) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the builder never settled its preload\n" << context();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The builder's pending terminal bound within two minutes, or 0 with a failure added.
inline std::uint64_t await_terminal_bound(headless_jps::BuildMainAttestation& channel,
                                          const std::function<std::string()>& context) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    auto pending = channel.pending_terminal_bound();
    if (!pending) {
      ADD_FAILURE() << pending.error().text() << "\n" << context();
      return 0;
    }
    if (*pending) return **pending;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no terminal bound\n" << context();
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A real builder's resident bytes through the dormant and the active probe. The builder's smaps
// walk has a time budget and a builder past it answers "unavailable" for that probe, so on a
// loaded machine a later probe may be needed, as the broker's own periodic probes would make.
inline std::optional<std::uint64_t> dormant_resident_bytes(headless_jps::GuardedBuildMainAttestation& guarded,
                                                           std::uint32_t pid) {
  std::optional<std::uint64_t> bytes;
  for (int attempt = 0; attempt < 20 && !bytes; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bytes = headless_jps::dormant_compiler_resident_bytes(guarded, pid);
  }
  return bytes;
}

inline Result<std::uint64_t> active_resident_bytes(headless_jps::GuardedBuildMainAttestation& guarded,
                                                   std::uint32_t pid) {
  auto bytes = headless_jps::observe_active_compiler_resident(guarded, pid);
  for (int attempt = 0; attempt < 20 && !bytes && bytes.error().text() == "native_unavailable"; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bytes = headless_jps::observe_active_compiler_resident(guarded, pid);
  }
  return bytes;
}

}  // namespace velmora::testing
