// The identity fence, the continuity across incomplete scans, and the Force Stop source policy.

#include <gtest/gtest.h>

#include "server_ops/server_identity_fence.hpp"

namespace velmora::mac {
namespace {

using Identity = ServerActionSafetyTargetIdentity;
using Observation = ServerActionSafetyIdentityObservation;
using Availability = ServerActionSafetyAvailability;

// Feeds sequences of observed server identities to the objects that decide whether an earlier
// safety proof still counts. The fence and the continuity remember state for each lifecycle key,
// so the order of calls matters: an identity must be observed before its proof is accepted, and a
// different one makes that proof worthless. The continuity carries an identity across scans that
// lack one, up to a limit set at construction. The Force Stop policy is asked with its arguments
// alone.
const std::string kIdentityKey = std::string("/p") + '\0' + "Server";

// make() returns nothing for invalid parts and the result is dereferenced here, so pass a pid
// above zero, a key and an instance id without outer white space.
Identity identity(std::uint32_t pid, std::string id = "instance-a", std::string key = kIdentityKey) {
  return *Identity::make(std::move(key), pid, std::move(id));
}

TEST(ServerIdentityFence, TargetIdentity) {
  EXPECT_FALSE(Identity::make(kIdentityKey, 0, "i"));
  EXPECT_FALSE(Identity::make("", 1, "i"));
  EXPECT_FALSE(Identity::make(kIdentityKey, 1, ""));
  EXPECT_FALSE(Identity::make(kIdentityKey, 1, " i"));
  EXPECT_FALSE(Identity::make(kIdentityKey, 1, "i\n"));
  // The key just has to be non-empty; the white space rule applies to the instance id.
  EXPECT_TRUE(Identity::make("  ", 1, "i"));
}

TEST(ServerIdentityFence, ProofsHoldOnlyForTheProvenProcess) {
  ServerActionSafetyIdentityFence fence;
  const Identity a = identity(10), b = identity(11, "instance-b");
  // The verdict passed in says allowed, but the fence has not seen this process, so it answers
  // "checking".
  EXPECT_EQ(fence.availability(Availability::allowed(), a, kIdentityKey), Availability::checking());
  EXPECT_FALSE(fence.acceptProof(a));  // never observed
  EXPECT_EQ(fence.observe(a, kIdentityKey), Observation::requiresFreshProof);
  EXPECT_EQ(fence.availability(Availability::allowed(), a, kIdentityKey), Availability::checking());
  EXPECT_TRUE(fence.acceptProof(a));
  EXPECT_EQ(fence.observe(a, kIdentityKey), Observation::sameIdentity);
  EXPECT_EQ(fence.availability(Availability::allowed(), a, kIdentityKey), Availability::allowed());
  // A proof alone is not enough: without a verdict or without a current identity the answer falls
  // back to "checking".
  EXPECT_EQ(fence.availability(std::nullopt, a, kIdentityKey), Availability::checking());
  EXPECT_EQ(fence.availability(Availability::allowed(), std::nullopt, kIdentityKey), Availability::checking());

  EXPECT_EQ(fence.observe(b, kIdentityKey), Observation::requiresFreshProof);
  EXPECT_EQ(fence.availability(Availability::allowed(), b, kIdentityKey), Availability::checking());
  // A proof for the old process may arrive after the new one was observed. Accepting it would
  // clear process 11 on the strength of a check made on process 10.
  EXPECT_FALSE(fence.acceptProof(a));
  EXPECT_TRUE(fence.acceptProof(b));
  fence.invalidateProof(kIdentityKey);
  EXPECT_EQ(fence.availability(Availability::allowed(), b, kIdentityKey), Availability::checking());
  // Dropping the proof leaves the observed identity in place, so b is still the current process
  // and merely needs a new check.
  EXPECT_TRUE(fence.isCurrent(b));

  // An identity of another key removes both entries of the given key.
  EXPECT_EQ(fence.observe(identity(11, "instance-b", "other"), kIdentityKey), Observation::missingIdentity);
  EXPECT_FALSE(fence.isCurrent(b));
  EXPECT_TRUE(fence.lifecycleKeys().empty());
  fence.observe(a, kIdentityKey);
  fence.acceptProof(a);
  fence.invalidateAllProofs();
  EXPECT_EQ(fence.availability(Availability::allowed(), a, kIdentityKey), Availability::checking());
  fence.clear();
  EXPECT_EQ(fence, ServerActionSafetyIdentityFence());
}

TEST(ServerIdentityFence, ContinuityBridgesBoundedIncompleteScans) {
  // One scan in a row may lack the identity. The first gap still returns a; the second exceeds the
  // limit and removes the entry.
  ServerActionSafetyIdentityContinuity continuity(1);
  const Identity a = identity(10);
  EXPECT_EQ(continuity.observe(a, 10, kIdentityKey), a);
  EXPECT_EQ(continuity.observe(std::nullopt, 10, kIdentityKey), a);
  EXPECT_EQ(continuity.retainedIdentity(kIdentityKey, 10), a);
  EXPECT_FALSE(continuity.observe(std::nullopt, 10, kIdentityKey));
  EXPECT_TRUE(continuity.lifecycleKeys().empty());

  // A complete observation starts the count again, so what follows fails because of the pid and
  // not because of earlier gaps.
  EXPECT_EQ(continuity.observe(a, 10, kIdentityKey), a);
  EXPECT_FALSE(continuity.retainedIdentity(kIdentityKey, 11));
  EXPECT_FALSE(continuity.observe(std::nullopt, 11, kIdentityKey));  // another pid forgets it
  // Even a full identity is not kept when the scan saw no pid to compare it with.
  EXPECT_FALSE(continuity.observe(a, std::nullopt, kIdentityKey));   // no observed pid
  EXPECT_TRUE(continuity.lifecycleKeys().empty());

  // A negative limit becomes 0, which means that the very first gap already forgets the identity.
  ServerActionSafetyIdentityContinuity none(-3);
  EXPECT_EQ(none.maximumConsecutiveIncompleteObservations(), 0);
  EXPECT_EQ(none.observe(a, 10, kIdentityKey), a);
  EXPECT_FALSE(none.observe(std::nullopt, 10, kIdentityKey));
}

TEST(ServerIdentityFence, ForceStopGoesOnlyToTheCurrentSource) {
  const Identity source = identity(10);
  using P = decltype(OverviewForceStopSourceIdentityPolicy::decision(source, source, true));
  EXPECT_EQ(OverviewForceStopSourceIdentityPolicy::decision(source, source, true), P::dispatch(source));
  EXPECT_EQ(OverviewForceStopSourceIdentityPolicy::decision(source, source, false), P::reject());
  EXPECT_EQ(OverviewForceStopSourceIdentityPolicy::decision(source, std::nullopt, true), P::reject());
  // The pid is the same but the instance differs, as when the system gives a freed pid to a new
  // process. Comparing pids alone would stop the wrong one.
  EXPECT_EQ(OverviewForceStopSourceIdentityPolicy::decision(source, identity(10, "instance-b"), true), P::reject());
  EXPECT_EQ(ServerActionSafetyRefreshOutcome::unavailable().verifiedAvailability(), std::nullopt);
  EXPECT_EQ(ServerActionSafetyRefreshOutcome::verified(Availability::allowed()).verifiedAvailability(),
            Availability::allowed());
}

}  // namespace
}  // namespace velmora::mac
