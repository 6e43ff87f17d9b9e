// This Mac's poll for actions other devices queue for it, on the manual actor's virtual clock and
// against the fake account service: 0.75 s between polls while nothing is queued, 0.25 s after an
// action was handled, 30 s after a refused session (which is checked once); an action that is not a
// lifecycle action is run by the executor and its result posted as the action's completion, and a
// snapshot refresh answers only after a membership pass made for it.

#include <gtest/gtest.h>

#include <fstream>

#include "remote_control/device_actions.hpp"
#include "support/account_devices_fixture.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using JSON = nlohmann::json;
using testing::DevicesStore;

std::size_t polls(const DevicesStore& s) {
  std::size_t count = 0;
  for (const auto& r : s.service.requests())
    if (r["path"].get<std::string>().starts_with("/v1/account/devices/actions/next")) ++count;
  return count;
}

std::vector<JSON> completions(const DevicesStore& s) {
  std::vector<JSON> lines;
  std::ifstream in(s.service.stateDirectory() / "device-action-completions.jsonl");
  for (std::string line; std::getline(in, line);) lines.push_back(JSON::parse(line));
  return lines;
}

JSON refreshAction(const DevicesStore& s, const std::string& id) {
  return {{"id", id}, {"target_device_id", s.signer->deviceID()}, {"action_type", AccountDeviceActionID::refreshSnapshot}};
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

  // A snapshot refresh whose membership no pass confirms (this home discovers nothing) fails once
  // 30 s are over, and the service hears that.
  JSON script = DevicesStore::script();
  script["device_actions"] = {refreshAction(s, "act-refresh")};
  s.service.setScript(script);
  const auto handedOut = polls(s) + 1;
  ASSERT_TRUE(s.h.runUntilAdvancing([&] { return polls(s) >= handedOut; }, 250ms, 8));
  const auto received = s.h.actor.now();
  ASSERT_TRUE(s.h.runUntilAdvancing([&] { return !completions(s).empty(); }, 1s, 40));
  EXPECT_GE(s.h.actor.now() - received, 29s);
  // The enrichment the pass paused is back.
  EXPECT_TRUE(s.store->discovery().hasIDEEnrichmentTask());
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

TEST(StoreDeviceActionPolling, ASnapshotRefreshRunsAFreshMembershipPassBeforeItPublishes) {
  DevicesStore s;
  const std::string root = (s.h.home.path() / "Projects/alpha").string();
  s.discoveredProjects = {testing::discoveryEntryJSON("a", root)};
  s.make();
  ASSERT_TRUE(s.startPolling(root));
  ASSERT_TRUE(s.signInAndRegister());
  ASSERT_TRUE(s.h.runUntilAdvancing([&] { return s.store->discovery().hasIDEEnrichmentTask() && polls(s) >= 1; }));
  s.h.settle();
  const auto passes = s.h.calls("discover-ides");
  const auto published = s.publishedSessions().size();

  JSON script = DevicesStore::script();
  script["device_actions"] = {refreshAction(s, "act-refresh")};
  s.service.setScript(script);
  ASSERT_TRUE(s.h.runUntilAdvancing([&] { return !completions(s).empty(); }, 250ms, 40));
  const auto completion = completions(s).front();
  EXPECT_EQ(completion["body"]["status"], "completed") << completion.dump();
  EXPECT_EQ(completion["body"]["message"], "Snapshot refreshed.");
  // A discovery pass of its own, then the publication, and the enrichment is back.
  EXPECT_GT(s.h.calls("discover-ides"), passes);
  EXPECT_GT(s.publishedSessions().size(), published);
  EXPECT_TRUE(s.store->discovery().hasIDEEnrichmentTask());
}

TEST(StoreDeviceActionPolling, ARefusedSessionWaitsThirtySecondsAndIsCheckedOnce) {
  DevicesStore s;
  s.make();
  ASSERT_TRUE(s.signInAndRegister());
  ASSERT_TRUE(s.h.runUntil([&] { return polls(s) >= 1; }));
  s.h.settle();
  const auto validations = [&] {
    std::size_t count = 0;
    for (const auto& r : s.service.requests())
      if (r["path"] == "/v1/auth/me") ++count;
    return count;
  };
  const auto checkedBefore = validations();
  s.service.setScript(DevicesStore::script(
      JSON::array({{{"method", "GET"}, {"path", "/v1/account/devices/actions/next"}, {"status", 401}, {"body", "{}"},
                    {"times", 1}}})));
  const auto before = polls(s);
  // The next poll comes 0.75 s on and is refused.
  s.h.advance(750ms);
  ASSERT_TRUE(s.h.runUntil([&] { return polls(s) == before + 1; }));
  ASSERT_TRUE(s.h.runUntil([&] { return validations() == checkedBefore + 1; }));
  s.h.settle();
  s.h.advance(29'999ms);
  s.h.settle();
  EXPECT_EQ(polls(s), before + 1);
  EXPECT_EQ(validations(), checkedBefore + 1);
  s.h.advance(1ms);
  EXPECT_TRUE(s.h.runUntil([&] { return polls(s) == before + 2; }));
}

}  // namespace
}  // namespace velmora::mac
