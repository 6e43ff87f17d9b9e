/*
 * Sends Build requests to a live fake broker through deliver_broker_build_request and checks what
 * each kind of answer becomes: a waiting admission, a completed Build or a failure. One
 * LiveFakeBroker serves repeated deliveries, so the fake can change its answer from one to the
 * next. The failures share one rule: request_delivered is true whenever the broker may have the
 * request or its settlement is unproved.
 */
#include "jps_client/broker_delivery.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "jps_ownership/headless_jps_ownership.hpp"
#include "jps_state/broker_token.hpp"
#include "support/build_project_fixture.hpp"
#include "support/fake_broker_process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using Kind = HeadlessJpsBuildOutcome::Kind;

// A fake broker of one project, started with the given knobs.
struct LiveFakeBroker {
  // Declaration order is initialisation order: the paths need `home` and `root`, and the broker
  // starts last, once they exist.
  testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path root = fs::canonical(testing::write_build_project(dir / "project"));
  // The comma expression creates the home directory before broker_paths is called with it.
  BrokerPaths paths = *broker_paths(root, (fs::create_directories(home), home));
  testing::FakeBrokerProcess broker;
  explicit LiveFakeBroker(const std::vector<std::string>& knobs) : broker(root, home, dir / "requests", knobs) {}
  // Reads the token anew on each call, so the broker must have published it by then. `within`
  // bounds the whole delivery, including any stop that follows a refusal.
  BuildDeliveryResult deliver(std::chrono::seconds within = std::chrono::seconds{20}) {
    HeadlessJpsBuildRequest request;
    request.project_root = root;
    request.application_name = "App";
    const ExactStopContext context{headless_jps::exact_stale_recovery_services(), home};
    return deliver_broker_build_request(*read_broker_token(paths), paths, root, request, rt::Clock::now() + within,
                                        context);
  }
};

TEST(HeadlessJpsBuildDelivery, AWaitingBrokerIsDeliveredAgainUntilItBuilds) {
  // With 2, the first two deliveries are told to wait and the third one builds.
  LiveFakeBroker broker({"FAKE_BROKER_WAITING=2"});
  for (int i = 0; i < 2; ++i) {
    auto waiting = broker.deliver();
    // Asserted, because std::get on the wrong alternative would throw.
    ASSERT_TRUE(std::holds_alternative<AdmissionWaiting>(waiting));
    EXPECT_EQ(std::get<AdmissionWaiting>(waiting).operating_physical_mebibytes, 2048u);
  }
  auto built = broker.deliver();
  ASSERT_TRUE(std::holds_alternative<HeadlessJpsBuildOutcome>(built));
  EXPECT_EQ(std::get<HeadlessJpsBuildOutcome>(built).kind, Kind::Completed);
  EXPECT_EQ(std::get<HeadlessJpsBuildOutcome>(built).stdout_text, "fake broker compiled\n");
}

TEST(HeadlessJpsBuildDelivery, WhatABrokerMayHaveReceivedNeverFallsBack) {
  {  // It read the request and died: delivery is indeterminate.
    LiveFakeBroker broker({"FAKE_BROKER_MODE=die"});
    const auto outcome = std::get<HeadlessJpsBuildOutcome>(broker.deliver());
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_TRUE(outcome.request_delivered);
    EXPECT_TRUE(outcome.reason.starts_with("broker connection failed after Build delivery became indeterminate: "))
        << outcome.reason;
  }
  {
    LiveFakeBroker broker({"FAKE_BROKER_MODE=error-delivered"});
    const auto outcome = std::get<HeadlessJpsBuildOutcome>(broker.deliver());
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_TRUE(outcome.request_delivered);
    EXPECT_EQ(outcome.reason, "fake broker refused");
  }
  {  // Refused before delivery: the fallback waits for an exact stop, which this live broker refuses.
    // It then withdraws its endpoint but keeps its locks, so no later Stop attempt, cut short by the
    // deadline, can replace the refusal the reason reports.
    LiveFakeBroker broker({"FAKE_BROKER_MODE=error-undelivered", "FAKE_BROKER_WITHDRAW_AFTER_STOP=1"});
    // The locks that the broker keeps prevent proof of its stop, so a short deadline keeps the
    // test brief.
    const auto outcome = std::get<HeadlessJpsBuildOutcome>(broker.deliver(std::chrono::seconds{1}));
    EXPECT_EQ(outcome.kind, Kind::Failed);
    // True although the Build was refused before delivery: without proof that the broker has
    // settled, a fallback could run beside it.
    EXPECT_TRUE(outcome.request_delivered);
    EXPECT_TRUE(outcome.reason.starts_with(
        "fake broker refused; Gradle fallback is forbidden because exact broker settlement was not proved: "))
        << outcome.reason;
    EXPECT_NE(outcome.reason.find("; last authenticated Stop attempt failed: late broker Stop was rejected "
                                  "(request_delivered=false): fake broker refused"),
              std::string::npos)
        << outcome.reason;
  }
}

}  // namespace
}  // namespace velmora::headless_jps
