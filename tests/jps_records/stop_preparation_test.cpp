/*
 * Checks when stopping may keep the restart checkpoint. A healthy ready status with a full
 * identity and a suitable request kind preserves it, and each single departure from that state
 * invalidates it.
 */
#include "jps_records/stop_preparation.hpp"

#include <gtest/gtest.h>

namespace velmora::headless_jps::stop_preparation {
namespace {

using Disposition = RestartCheckpointDisposition;

TEST(HeadlessJpsStopPreparation, OnlyACleanReadyGenerationKeepsItsCheckpoint) {
  HeadlessJpsStatus ready = HeadlessJpsStatus::unavailable("/p", "w");
  ready.phase = HeadlessJpsPhase::Ready;
  ready.ready = ready.healthy = true;
  HeadlessJpsIdentity identity;
  identity.controller_pid = 1;
  identity.builder_pid = 2;
  identity.session_id = "s";
  ready.identity = identity;
  EXPECT_EQ(release_disposition(ready, "application_make"), Disposition::PreserveAfterCleanRelease);

  using Edit = void (*)(HeadlessJpsStatus&);
  // Every edit spoils one condition on a fresh copy of the good status, so a failure points to the
  // one rule that was lost.
  const Edit unclean[] = {
      [](HeadlessJpsStatus& s) { s.phase = HeadlessJpsPhase::Building; },
      [](HeadlessJpsStatus& s) { s.healthy = false; },
      [](HeadlessJpsStatus& s) { s.request_delivered = true; },
      [](HeadlessJpsStatus& s) { s.fallback = true; },
      [](HeadlessJpsStatus& s) { s.identity->session_id.reset(); },
      [](HeadlessJpsStatus& s) { s.identity->builder_pid.reset(); },
  };
  for (const Edit edit : unclean) {
    HeadlessJpsStatus status = ready;
    edit(status);
    EXPECT_EQ(release_disposition(status, "application_make"), Disposition::Invalidate);
  }
  // The request kind decides too: the same clean status is not enough for a rebuild, and neither
  // is a missing status.
  EXPECT_EQ(release_disposition(ready, "project_rebuild"), Disposition::Invalidate);
  EXPECT_EQ(release_disposition(std::nullopt, "application_make"), Disposition::Invalidate);
}

}  // namespace
}  // namespace velmora::headless_jps::stop_preparation
