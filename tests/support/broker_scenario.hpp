#pragma once
// Runs a build broker scenario end to end: one shell script in private mount and PID namespaces
// with a 0700 tmpfs over the account home. The broker outlives the commands that talk to it, and
// the namespace's end kills whatever is left. The script reaches the broker through the engine's
// own client (the broker_driver helper) and writes what it saw into an output directory the test
// reads afterwards.

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/broker_fixture.hpp"

namespace velmora::testing {

// What a scenario left: its script's status and output, and the files it wrote.
struct BrokerScenario {
  int status = -1;
  std::string out;
  std::string err;
  std::filesystem::path dir;

  // The file's text, or "<missing NAME>".
  std::string file(const std::string& name) const;
  // The file parsed as JSON; a failure is added when it is not.
  nlohmann::json json(const std::string& name) const;
};

// The helpers every script may call: `broker NAME` starts the engine's broker in the background
// (its pid in $broker, its output in $OUT/NAME.out and .err), `driver` is the engine's client,
// `engine` the engine itself, `children_of PID` lists a process's children, `await_gone PID SECONDS`
// waits until a process no longer runs (status 1 when the time runs out), `registry` prints the
// broker's build-memory registry, the one of the account home (nothing when absent). $ROOT is the fixture's project,
// $IDE its fake IDE, $OUT the output directory.
BrokerScenario run_broker_scenario(const BrokerFixture& fixture, const std::filesystem::path& out,
                                   const std::string& script);

// The fence's pids: broker, controller and builder (0 when absent).
struct BrokerFencePids {
  std::uint64_t broker = 0, controller = 0, builder = 0;
};
BrokerFencePids broker_fence_pids(const nlohmann::json& fence);

}  // namespace velmora::testing
