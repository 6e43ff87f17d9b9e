// This Mac's poll for actions other devices queue for it, on the manual actor's virtual clock and
// against the fake account service: 0.75 s between polls while nothing is queued, 0.25 s after an
// action was handled, and an action that is not a lifecycle action is run by the executor and its
// result posted as the action's completion.

#include <gtest/gtest.h>

#include <fstream>

#include "remote_control/device_actions.hpp"
#include "support/account_devices_fixture.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DevicesStore;

std::size_t polls(const DevicesStore& s) {
  std::size_t count = 0;
  for (const auto& r : s.service.requests())
    if (r["path"].get<std::string>().starts_with("/v1/account/devices/actions/next")) ++count;
  return count;
}

std::vector<json> completions(const DevicesStore& s) {
  std::vector<json> lines;
  std::ifstream in(s.service.stateDirectory() / "device-action-completions.jsonl");
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

TEST(StoreDeviceActionPolling, IdleAndAfterActionCadencesAndTheExecutorsCompletion) {
  DevicesStore s;
  s.make();
  ASSERT_TRUE(s.signInAndRegister());
  ASSERT_TRUE(s.h.runUntil([&] { return polls(s) >= 1; }));
  s.h.settle();
  const auto first = polls(s);
  s.h.advance(749ms);
  s.h.settle();
  EXPECT_EQ(polls(s), first);
  s.h.advance(1ms);
  ASSERT_TRUE(s.h.runUntil([&] { return polls(s) == first + 1; }));

  // A snapshot refresh while process monitoring is off fails, and the service hears that.
  json script = DevicesStore::script();
  script["device_actions"] = {{{"id", "act-refresh"},
                               {"target_device_id", s.signer->deviceID()},
                               {"action_type", AccountDeviceActionID::refreshSnapshot}}};
  s.service.setScript(script);
  ASSERT_TRUE(s.h.runUntilAdvancing([&] { return !completions(s).empty(); }, 250ms, 20));
  const auto completion = completions(s).front();
  EXPECT_EQ(completion["action_id"], "act-refresh");
  EXPECT_EQ(completion["body"]["status"], "failed");
  EXPECT_EQ(completion["body"]["message"], "Snapshot refresh failed.");
  ASSERT_TRUE(s.h.runUntil([&] {
    const auto& messages = s.devices().accountDeviceActionMessages();
    const auto found = messages.find(s.signer->deviceID());
    return found != messages.end() && found->second == "Snapshot refresh failed.";
  }));
  s.h.settle();
  const auto afterAction = polls(s);
  s.h.advance(249ms);
  s.h.settle();
  EXPECT_EQ(polls(s), afterAction);
  s.h.advance(1ms);
  EXPECT_TRUE(s.h.runUntil([&] { return polls(s) == afterAction + 1; }));
}

}  // namespace
}  // namespace velmora::mac
