/*
 * Reads the status of a live broker together with the endpoint that answered, and checks that a
 * seal on a status stops holding once the status changes or grows old. The first test needs a fake
 * broker process; the second works on statuses in memory.
 */
#include "jps_client/status_observation/bound_status.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "jps_state/broker_paths.hpp"
#include "platform/process_instance_id.hpp"
#include "support/build_project_fixture.hpp"
#include "support/fake_broker_process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps::status_observation {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessJpsBoundStatus, ALiveStatusIsBoundToTheEndpointThatAnsweredIt) {
  testing::TempDir dir;
  fs::create_directories(dir / "home");
  const fs::path root = fs::canonical(testing::write_build_project(dir / "project"));
  // No broker has run in this home yet, so the read fails at the missing token.
  EXPECT_EQ(read_bound_status(root, dir / "home").error().text(), "headless JPS broker token is missing");

  testing::FakeBrokerProcess broker(root, dir / "home", dir / "requests");
  auto bound = read_bound_status(root, dir / "home");
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(bound->status.phase, HeadlessJpsPhase::Preloading);
  EXPECT_EQ(bound->endpoint.broker.pid, static_cast<std::uint32_t>(broker.pid()));
  // The system can hand a pid to a new process, so the instance id is compared as well.
  EXPECT_EQ(bound->endpoint.broker.process_instance_id, platform::current_process_instance_id(broker.pid()));
}

TEST(HeadlessJpsBoundStatus, ASealHoldsOnlyForTheUnchangedStatusAndFiveSeconds) {
  HeadlessJpsStatus status = HeadlessJpsStatus::unavailable("/p", "w");
  EXPECT_FALSE(has_verified_passive_preload_presentation(status));
  ASSERT_TRUE(seal_presentation(status));
  EXPECT_TRUE(has_verified_passive_preload_presentation(status));
  // The copy takes the seal along, but the added warning no longer fits what was sealed.
  HeadlessJpsStatus changed = status;
  changed.warnings.push_back("x");
  EXPECT_FALSE(has_verified_passive_preload_presentation(changed));
  HeadlessJpsStatus old = status;
  // Moves the sealing time back to 1 ms past the limit of 5000 ms, so the test need not wait.
  old.presentation_seal->taken -= std::chrono::milliseconds(5001);
  EXPECT_FALSE(has_verified_passive_preload_presentation(old));
  // Too large to encode within the response bound: no digest, no seal.
  HeadlessJpsStatus huge = status;
  // The copied seal has to be removed first, or the last check would find the old one.
  huge.presentation_seal.reset();
  huge.warnings.assign(2, std::string(2'200'000, 'w'));
  EXPECT_EQ(seal_presentation(huge).error().text(), "preload status exceeds its bound");
  EXPECT_FALSE(huge.presentation_seal);
}

}  // namespace
}  // namespace velmora::headless_jps::status_observation
