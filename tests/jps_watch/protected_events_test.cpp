/*
 * Checks the bounded collection of protected file events and the functions that read it. Insertion
 * turns a path into a project-relative key with id and flags, counts repeats and keeps running
 * totals; the projection, the digest and the budget checks then work from those counts. Bad
 * records, zero counts and exceeded limits are refused with an exact message.
 */
#include "jps_watch/protected_events.hpp"

#include <gtest/gtest.h>

namespace velmora::headless_jps {
namespace {

const std::filesystem::path kRoot = "/work/project";

TEST(HeadlessJpsProtectedEvents, RecordsCountOnceAndShareProjections) {
  BoundedProtectedEvents events;
  // The first two records differ in the OwnEvent bit alone. That bit is cleared, so they share one
  // key with a count of 2, and the third opens a second key because its id is 11.
  ASSERT_TRUE(
      insert_protected_event(kRoot, events, kRoot / "out/A.class", 10, 0x10400 | kFSEventStreamEventFlagOwnEvent));
  ASSERT_TRUE(insert_protected_event(kRoot, events, kRoot / "out/A.class", 10, 0x10400));
  ASSERT_TRUE(insert_protected_event(kRoot, events, kRoot / "out/A.class", 11, 0x10400));
  EXPECT_EQ(events.records, 3u);
  // Path bytes are charged per distinct key, not per record: two keys of 11 bytes make 22,
  // although three records came in.
  EXPECT_EQ(events.path_bytes, 2 * std::string("out/A.class").size());
  ASSERT_EQ(events.events.size(), 2u);
  EXPECT_EQ(events.events.begin()->second, 2u);
  EXPECT_EQ(events.events.begin()->first.flags(), 0x10400u);  // OwnEvent cleared
  auto projections = protected_event_projection_set(events.events);
  ASSERT_TRUE(projections);
  // A projection leaves out the event id, so the keys with ids 10 and 11 fall together into one
  // entry.
  EXPECT_EQ(*projections, (std::set<CanonicalProtectedEventProjection>{{"out/A.class", 0x10400}}));

  // Event id first, then path bytes with a prefix first, then flags.
  EXPECT_LT(CanonicalProtectedEvent("z", 1, 9), CanonicalProtectedEvent("a", 2, 0));
  EXPECT_LT(CanonicalProtectedEvent("a", 2, 9), CanonicalProtectedEvent("ab", 2, 0));
  EXPECT_LT(CanonicalProtectedEvent("a", 2, 0), CanonicalProtectedEvent("a", 2, 1));
}

TEST(HeadlessJpsProtectedEvents, RecordFormIsRefused) {
  struct Case {
    std::filesystem::path path;
    std::uint64_t id;
    std::string error;
  };
  // The smallest and largest 64-bit ids are both refused. `/work/projectx/a` begins with the
  // root's text but is not below it, and `a/../../b` begins below the root yet resolves to
  // `/work/b`. The root itself has no relative path and gets a message of its own.
  const std::vector<Case> cases = {
      {kRoot / "a", 0, "protected FSEvents record has a non-durable event id"},
      {kRoot / "a", 0xFFFFFFFFFFFFFFFFull, "protected FSEvents record has a non-durable event id"},
      {"/work/projectx/a", 5, "protected FSEvents record escapes the canonical project root"},
      {kRoot / "a/../../b", 5, "protected FSEvents record escapes the canonical project root"},
      {kRoot, 5, "protected FSEvents record escapes the project root"},
      {kRoot / std::string(kProtectedPathLimit + 1, 'x'), 5, "protected FSEvents path exceeds its safety bound"},
  };
  for (const auto& c : cases) {
    BoundedProtectedEvents events;
    auto inserted = insert_protected_event(kRoot, events, c.path, c.id, 0);
    ASSERT_FALSE(inserted) << c.error;
    EXPECT_EQ(inserted.error().text(), c.error);
    // A refused record must leave the collection untouched, totals included.
    EXPECT_EQ(events, BoundedProtectedEvents{});
  }
}

TEST(HeadlessJpsProtectedEvents, BudgetsInTheirOrder) {
  // A record costs 128 bytes on top of its path bytes: 2 * 128 + 10 = 266.
  EXPECT_EQ(*validate_protected_event_storage_budget(2, 10), 266u);
  // This count would exceed the storage limit too, but the record limit is reported, so it is
  // tested first.
  EXPECT_EQ(validate_protected_event_storage_budget(kProtectedRecordLimit + 1, 7).error().text(),
            "protected FSEvents record count exceeds its safety bound: required_records=2097153, "
            "limit_records=2097152, retained_path_bytes=7");
  EXPECT_EQ(validate_protected_event_storage_budget(3, kProtectedPathBytesLimit + 1).error().text(),
            "protected FSEvents paths exceed their safety bound: required_path_bytes=201326593, "
            "limit_path_bytes=201326592, required_records=3");
  // 2,097,152 records are still allowed, and at 128 bytes each they fill the storage limit
  // exactly. A single path byte then goes over it.
  EXPECT_EQ(validate_protected_event_storage_budget(kProtectedRecordLimit, 1).error().text(),
            "protected FSEvents storage exceeds its safety bound: required_storage_bytes=268435457, "
            "limit_storage_bytes=268435456, required_records=2097152, retained_path_bytes=1");
}

TEST(HeadlessJpsProtectedEvents, DigestFramesEveryRecordAndEnforcesItsLimits) {
  // Pins the digest of no records at all, so a change in what is hashed for an empty multiset
  // shows up here.
  EXPECT_EQ(empty_protected_event_multiset_digest().digest,
            "0ebaa1a1c117d40ea0ade26b74851b828198f78a41356e8afe8abacb0af2bf54");
  EXPECT_EQ(*protected_event_multiset_digest({}), empty_protected_event_multiset_digest());

  ProtectedEventMap one{{CanonicalProtectedEvent("out/A.class", 7, 0x10400), 2}};
  ProtectedEventMap other_count{{CanonicalProtectedEvent("out/A.class", 7, 0x10400), 3}};
  auto digest = protected_event_multiset_digest(one);
  ASSERT_TRUE(digest);
  // One key with a count of 2 is reported as two records, and changing the count alone changes the
  // digest.
  EXPECT_EQ(digest->records, 2u);
  EXPECT_EQ(digest->digest.size(), 64u);
  EXPECT_NE(digest->digest, protected_event_multiset_digest(other_count)->digest);
  EXPECT_EQ(*protected_event_multiset_digest(one), *digest);

  // A key with a count of zero stands for no record, so the digest and the projection both refuse
  // it and do not skip it.
  ProtectedEventMap zero{{CanonicalProtectedEvent("a", 7, 0), 0}};
  EXPECT_EQ(protected_event_multiset_digest(zero).error().text(), "protected FSEvents multiset contains a zero count");
  EXPECT_EQ(protected_event_projection_set(zero).error().text(),
            "protected FSEvents projection contains a zero multiplicity");

  // The budget adds up counts, not keys: two entries already exceed it by one record.
  ProtectedEventMap many{{CanonicalProtectedEvent("a", 7, 0), kBuildMainAttestationRecordLimit},
                         {CanonicalProtectedEvent("b", 8, 0), 1}};
  EXPECT_EQ(validate_buildmain_attestation_event_budget(many).error().text(),
            "BuildMain attestation protected-event multiset exceeds its safety bound");
  // Keys sort by event id first, so this removes the entry with id 8. What remains is exactly the
  // limit, which is accepted.
  many.erase(std::prev(many.end()));
  EXPECT_TRUE(validate_buildmain_attestation_event_budget(many));
}

}  // namespace
}  // namespace velmora::headless_jps
