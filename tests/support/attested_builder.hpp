#pragma once
// Waits on a real builder's attestation channel, shared by the launcher's and the attested
// controller build's tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "headless_jps/buildmain_attestation_channel.hpp"

namespace velmora::testing {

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

}  // namespace velmora::testing
